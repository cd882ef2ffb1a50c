"""Calls release the GIL while the library works, so other Python threads run meanwhile."""

import sys
import threading

import pytest

import vesk


@pytest.fixture(scope="module")
def large_schedule():
    graph = vesk.encoder_graph(sequence=128, hidden=768, heads=12, feed_forward=3072)
    return vesk.compile(graph, tile_count=1472)


# Long work with a small answer: the only time these can let go of the GIL is while the library
# reads the schedule and works on it.
WORK = {
    "call": lambda schedule: vesk.call("Schedule::validate_allocations", schedule=schedule),
    "handle": lambda schedule: vesk.validate_allocations(vesk.Schedule.from_dict(schedule)),
    "planner": lambda schedule: vesk.end_tensor_lifetimes(vesk.Schedule.from_dict(schedule), []),
}


@pytest.mark.parametrize("work", WORK.values(), ids=WORK.keys())
def test_another_thread_runs_while_a_call_works(large_schedule, work):
    started = threading.Event()
    finished = []

    def validate():
        started.set()
        for _ in range(3):
            work(large_schedule)
        finished.append(True)

    # With no forced switches, the waiting thread only runs when the worker lets go of the GIL:
    # inside the calls when they release it, or at the worker's end when they do not.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        worker = threading.Thread(target=validate)
        worker.start()
        started.wait()
        ran_during_the_calls = not finished
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert ran_during_the_calls
    assert finished
