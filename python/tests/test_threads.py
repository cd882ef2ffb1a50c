"""Calls release the GIL while the library works, so other Python threads run meanwhile."""

import sys
import threading

import vesk


def test_another_thread_runs_while_a_call_works():
    graph = vesk.encoder_graph(sequence=128, hidden=768, heads=12, feed_forward=3072)
    schedule = vesk.compile(graph, tile_count=1472)
    started = threading.Event()
    finished = []

    # Validating a large schedule is long work with a small answer: the only time the call can
    # let go of the GIL is while the driver reads the schedule and validates it.
    def validate():
        started.set()
        for _ in range(3):
            vesk.call("Schedule::validate_allocations", schedule=schedule)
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
