"""One BERT-base pre-norm layer (128 tokens, FP16, 1472 tiles) composed from the planners through
the Python handles, beside the same calls in C++ (`BM_BertBaseLayerChain` in
bench/layer_chain_bench.cpp): layer norm, the Q, K and V GEMMs with bias and reblocking,
attention on row shards, the projection, residual add, second layer norm, the feed-forward pair
with GeLU and the second residual. Each figure is the least of REPEATS runs, the one least
disturbed by other work on the machine.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/layer_chain_seconds.py [REPEATS]

The C++ figure is read from build/bin/layer_chain_bench (set LAYER_CHAIN_BENCH to another path).
"""

import json
import os
import pathlib
import subprocess
import sys
import time

import vesk

SEQUENCE, HIDDEN, HEADS, FEED_FORWARD, TILES = 128, 768, 12, 3072, 1472
ROW_SHARD_ROWS, QUERY_BLOCK_ROWS, BLOCK = 1, 4, 64
DATA_BASE, DATA_LIMIT = 0x58000, 0xE8000
EPSILON_BITS = 0x30800000  # 2^-30, the kernels' smallest epsilon step


class Layer:
    """The chain, step for step as the C++ benchmark makes it."""

    def __init__(self):
        # The default memory policy of the planners (memory=None), whose arenas some steps take.
        policy = vesk.call("MemoryPolicy::torv", ordinary_low_base=DATA_BASE,
                           data_limit=DATA_LIMIT, resident_order=["OrdinaryHigh", "OrdinaryLow"],
                           transient_order=["OrdinaryLow", "OrdinaryHigh"])
        self.resident, self.transient = policy["resident"], policy["transient"]
        self.row_blocks = {}
        base = self.transient[0]["base"]
        self.input = [
            {"tile": row, "row_start": row, "rows": ROW_SHARD_ROWS, "columns": HIDDEN,
             "tensor": row, "address": base}
            for row in range(0, SEQUENCE, ROW_SHARD_ROWS)
        ]
        self.schedule = vesk.Schedule.from_dict({
            "layouts": [], "phases": [], "tile_count": TILES, "peak_sram": {},
            "allocations": [
                {"tensor": s["tensor"], "tile": s["tile"], "address": base,
                 "size": ROW_SHARD_ROWS * HIDDEN * 2, "live_from": 0,
                 "live_until": 2**64 - 1, "kind": {"kind": "Home"}}
                for s in self.input
            ],
        })

    def gemm(self, inner, columns):
        if (inner, columns) not in self.row_blocks:
            chosen = vesk.call("choose_gemm_row_block_for_shape", rows=SEQUENCE,
                               inner_dimension=inner, inner_block_dimension=BLOCK,
                               columns=columns, block_dimension=BLOCK, tile_count=TILES,
                               data_type={"kind": "F16"})
            self.row_blocks[inner, columns] = chosen if chosen is not None else SEQUENCE
        return {"rows": SEQUENCE, "inner_dimension": inner, "columns": columns,
                "block_dimension": BLOCK, "inner_block_dimension": BLOCK,
                "row_block_dimension": self.row_blocks[inner, columns], "tile_count": TILES,
                "data_base": DATA_BASE, "data_limit": DATA_LIMIT,
                "data_type": {"kind": "F16"}}

    def end(self, placements):
        self.schedule = vesk.end_tensor_lifetimes(self.schedule, placements)

    def norm(self, x):
        config = {"data_base": DATA_BASE, "data_limit": DATA_LIMIT,
                  "epsilon_bits": EPSILON_BITS}
        self.schedule, normed = vesk.append_affine_layer_norm_f16_with_memory_policy(
            self.schedule, x, config)
        return normed["output"]

    def dense(self, x, columns):
        self.schedule, gemm = vesk.append_blocked_gemm_f16_with_a16_input_with_memory_policy(
            self.schedule, x, self.gemm(x[0]["columns"], columns))
        self.schedule, _ = vesk.append_bias_f16_c16_in_arenas(
            self.schedule, gemm["output"], self.resident)
        self.schedule, shards = vesk.append_c16_to_a16_row_shards_reblocked_in_arenas(
            self.schedule, gemm["output"], columns, ROW_SHARD_ROWS, self.transient)
        self.end(gemm["output"])
        return shards

    def attend(self, x):
        query, key, value = (self.dense(x, HIDDEN) for _ in range(3))
        config = {"batch_size": 1, "query_sequence_length": 0, "sequence_length": SEQUENCE,
                  "hidden_size": HIDDEN, "attention_heads": HEADS,
                  "query_block_rows": QUERY_BLOCK_ROWS, "key_block_rows": 0, "tile_count": TILES,
                  "data_base": DATA_BASE, "data_limit": DATA_LIMIT}
        self.schedule, plan = vesk.append_flash_attention_from_a16_qkv_in_arenas(
            self.schedule, query, key, value, config, self.transient)
        for shards in (query, key, value):
            self.end(shards)
        self.schedule, heads = vesk.append_flash_attention_to_a16_row_shards_in_arenas(
            self.schedule, plan, self.transient)
        projected = self.dense(heads, HIDDEN)
        self.end(heads)
        return projected

    def feed_forward(self, x):
        self.schedule, up = vesk.append_blocked_gemm_f16_with_a16_input_with_memory_policy(
            self.schedule, x, self.gemm(HIDDEN, FEED_FORWARD))
        self.schedule, _ = vesk.append_bias_f16_c16_in_arenas(
            self.schedule, up["output"], self.resident)
        self.schedule, activated = vesk.append_c16_to_a16_blocks_gelu_f16_in_arenas(
            self.schedule, up["output"], self.transient)
        self.end(up["output"])
        self.schedule, down = vesk.append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
            self.schedule, activated, self.gemm(FEED_FORWARD, HIDDEN))
        self.end(activated)
        self.schedule, _ = vesk.append_bias_f16_c16_in_arenas(
            self.schedule, down["output"], self.resident)
        self.schedule, shards = vesk.append_c16_to_a16_row_shards_reblocked_in_arenas(
            self.schedule, down["output"], HIDDEN, ROW_SHARD_ROWS, self.transient)
        self.end(down["output"])
        return shards

    def run(self):
        """x = x + attention(LN(x)); x = x + feed_forward(LN(x)); returns the schedule."""
        x = self.input
        normed = self.norm(x)
        attended = self.attend(normed)
        self.end(normed)
        self.schedule, _ = vesk.append_add_f16_row_shards_in_place(self.schedule, x, attended)
        self.end(attended)
        normed = self.norm(x)
        forward = self.feed_forward(normed)
        self.end(normed)
        self.schedule, _ = vesk.append_add_f16_row_shards_in_place(self.schedule, x, forward)
        self.end(forward)
        return self.schedule


def cpp_seconds(repeats):
    default = pathlib.Path(__file__).resolve().parents[2] / "build" / "bin" / "layer_chain_bench"
    program = os.environ.get("LAYER_CHAIN_BENCH", str(default))
    completed = subprocess.run(
        [program, "--benchmark_filter=BM_BertBaseLayerChain$", "--benchmark_format=json",
         f"--benchmark_repetitions={repeats}"],
        capture_output=True, text=True, check=True)
    runs = [b for b in json.loads(completed.stdout)["benchmarks"] if b["run_type"] == "iteration"]
    return min(b["real_time"] for b in runs) / 1e3  # milliseconds to seconds


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    samples = []
    for _ in range(repeats):
        layer = Layer()
        start = time.perf_counter()
        schedule = layer.run()
        samples.append(time.perf_counter() - start)
    python = min(samples)
    cpp = cpp_seconds(repeats)
    print(f"{schedule!r}")
    print(f"{'BERT-base layer chain':24} {'seconds':>8}")
    print(f"{'Python handles':24} {python:8.3f}")
    print(f"{'C++':24} {cpp:8.3f}")
    print(f"{'ratio':24} {python / cpp:8.2f}")


if __name__ == "__main__":
    main()
