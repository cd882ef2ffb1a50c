"""The cost of planning the 1458 x 3456 x 3456 F16 GEMM from Python, for that GEMM, for the same
GEMM with half the columns, whose plan is about half as large, and for the first with profile
metadata, which makes its plan larger: `vesk.plan_blocked_gemm`, which returns the plan as a
handle ("handle"), and the plain call `vesk.call("plan_blocked_gemm", ...)` ("plain") with where
its time goes: the driver's answer (reading the arguments, planning, writing the plan as JSON)
and the module's conversions (Python values to JSON and the answer back to Python values). Each
figure is the least of REPEATS runs, the one least disturbed by other work on the machine.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/gemm_call_seconds.py [REPEATS]

The last lines set the handle's figure for the third case beside the planning time in C++, which
the Google Benchmark program build/bin/gemm_bench measures for that same configuration (set
GEMM_BENCH to another path).
"""

import json
import os
import pathlib
import subprocess
import sys
import time

import vesk
from vesk import _vesk

BASE = {
    "rows": 1458,
    "inner_dimension": 3456,
    "columns": 3456,
    "block_dimension": 64,
    "inner_block_dimension": 64,
    "row_block_dimension": 54,
    "tile_count": 1472,
    "data_base": 0xA0000,
    "data_limit": 0xE8000,
    "data_type": {"kind": "F16"},
    "retain_profile_metadata": False,
}
CASES = [
    ("1458x3456x3456", BASE),
    ("1458x3456x1728", {**BASE, "columns": 1728}),
    # As the C++ GEMM benchmark plans it: with the kernels' descriptive metadata.
    ("1458x3456x3456 metadata", {**BASE, "retain_profile_metadata": True}),
]


def count_values(value):
    """Every JSON value in the result: each record, list, number and string."""
    count, pending = 0, [value]
    while pending:
        item = pending.pop()
        count += 1
        if isinstance(item, dict):
            pending.extend(item.values())
        elif isinstance(item, list):
            pending.extend(item)
    return count


def least_seconds(function, repeats):
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        value = function()
        samples.append(time.perf_counter() - start)
        del value
    return min(samples)


def cpp_plan_seconds(repeats):
    default = pathlib.Path(__file__).resolve().parents[2] / "build" / "bin" / "gemm_bench"
    program = os.environ.get("GEMM_BENCH", str(default))
    completed = subprocess.run(
        [program, "--benchmark_format=json", f"--benchmark_repetitions={repeats}"],
        capture_output=True, text=True, check=True)
    runs = [b for b in json.loads(completed.stdout)["benchmarks"] if b["run_type"] == "iteration"]
    return min(b["real_time"] for b in runs) / 1e3  # milliseconds to seconds


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    print(f"{'case':24} {'handle':>8} {'plain':>8} {'args':>8} {'answer':>8} {'to Py':>8} "
          f"{'free':>8} {'values':>10} {'JSON bytes':>11} {'ns/value':>9}")
    handle_seconds = {}
    for name, config in CASES:
        handle_seconds[name] = least_seconds(lambda: vesk.plan_blocked_gemm(**config), repeats)
        samples = []
        for _ in range(repeats):
            start = time.perf_counter()
            plan = vesk.call("plan_blocked_gemm", config=config)
            total = time.perf_counter() - start
            samples.append((total, _vesk.last_call_seconds()))
            del plan
        plan = vesk.call("plan_blocked_gemm", config=config)
        values = count_values(plan)
        size = len(json.dumps(plan))
        total = min(s[0] for s in samples)
        parts = {key: min(s[1][key] for s in samples) for key in samples[0][1]}
        print(f"{name:24} {handle_seconds[name]:8.3f} {total:8.3f} {parts['arguments']:8.5f} "
              f"{parts['answer']:8.3f} {parts['result']:8.3f} {parts['free']:8.3f} {values:10} "
              f"{size:11} {(parts['result'] + parts['free']) / values * 1e9:9.1f}")
    name = CASES[2][0]
    cpp = cpp_plan_seconds(repeats)
    print(f"{name}: handle {handle_seconds[name]:.3f} s, C++ plan_blocked_gemm {cpp:.3f} s, "
          f"ratio {handle_seconds[name] / cpp:.2f}")


if __name__ == "__main__":
    main()
