#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/ from the inputs the self-checks use.

A fuzz target reads its bytes through libFuzzer's FuzzedDataProvider, which takes integers from
the end of the data, most significant byte first, as few bytes as the range needs. `Seed` records
the values a decoder should draw, in the order it draws them, and lays the bytes out so that the
decoder reads exactly those values back. Each function below mirrors one decoder's order of draws;
change them together.
"""

import json
import pathlib

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"


class Seed:
    def __init__(self):
        self.drawn = bytearray()  # in the order the decoder consumes them

    def in_(self, low, high, value):
        assert low <= value <= high, (low, high, value)
        span = high - low
        count = 0
        while count < 8 and (span >> (8 * count)) > 0:
            count += 1
        offset = value - low
        self.drawn += offset.to_bytes(count, "big") if count else b""

    def any(self, bits, value):
        self.drawn += (value % (1 << bits)).to_bytes(bits // 8, "big")

    def flag(self, value):
        self.in_(0, 255, 1 if value else 0)

    def pick(self, usual, low, high, value):
        """Input::pick: one of `usual` (by its first index), or the value drawn from the range."""
        if value in usual:
            self.in_(0, 7, 1)
            self.in_(0, len(usual) - 1, usual.index(value))
        else:
            self.in_(0, 7, 0)
            self.in_(low, high, value)

    def data_range(self, base, limit):
        known = [(0xA0000, 0xE8000), (0x88000, 0xE8000), (0x58000, 0x80000), (0x10000, 0x50000)]
        if (base, limit) in known:
            self.in_(0, 4, known.index((base, limit)))
        else:
            self.in_(0, 4, 4)
            self.in_(0, 0xE8000 // 32, base // 32)
            self.in_(base, 0xE8000, limit)

    def bytes(self):
        return bytes(reversed(self.drawn))


SMALL_ATTENTION = [([1, 1, 2], 4), ([0, 0, 0, 12], 128), ([8, 17, 24, 48], 128),
                   ([64, 88, 128, 256], 512), ([1, 2, 4], 8), ([0, 0, 8, 12, 16], 128),
                   ([0, 0, 8, 13], 128), ([4, 16, 32, 64], 64)]


def attention_config(seed, batch, query_length, length, hidden, heads, query_block, key_block,
                     tiles, base, limit):
    """The full-range flag, then attention_input.hpp's `attention_config`: the small ranges when
    the configuration fits them."""
    values = (batch, query_length, length, hidden, heads, query_block, key_block, tiles)
    if all(value <= high for value, (_, high) in zip(values, SMALL_ATTENTION)):
        seed.in_(0, 63, 0)
        for value, (usual, high) in zip(values, SMALL_ATTENTION):
            seed.pick(usual, 0, high, value)
        data_range_or_default(seed, base, limit)
        return
    seed.in_(0, 63, 63)
    seed.pick([1, 1, 2, 5, 8], 0, 16, batch)
    seed.pick([0, 0, 0, 12], 0, 1100, query_length)
    seed.pick([8, 17, 24, 48, 128, 256, 729, 1024], 0, 1100, length)
    seed.pick([64, 88, 768, 1024, 1152], 0, 2048, hidden)
    seed.pick([1, 4, 16], 0, 32, heads)
    seed.pick([0, 0, 8, 12, 16, 24, 48], 0, 1100, query_block)
    seed.pick([0, 0, 8, 13, 48, 92], 0, 1100, key_block)
    seed.pick([16, 32, 64, 256, 1472], 0, 1472, tiles)
    data_range_or_default(seed, base, limit)


def data_range_or_default(seed, base, limit):
    if (base, limit) == (0xA0000, 0xE8000):
        seed.flag(True)
    else:
        seed.flag(False)
        seed.data_range(base, limit)


# The configurations of the attention checks: (batch, query length, length, hidden, heads,
# query block, key block, tiles, data base, data limit). The targets skip configurations beyond
# their work bound, so the checks' larger layers are seeded with fewer heads, batch entries or
# tiles, keeping their widths and block sizes.
ATTENTION_CHECKS = {
    "long_sequence": (1, 0, 1024, 1152, 1, 0, 92, 64, 0xA0000, 0xE8000),
    "short_queries": (1, 12, 729, 1152, 16, 12, 13, 1472, 0xA0000, 0xE8000),
    "automatic_blocking": (2, 0, 256, 1024, 16, 0, 0, 64, 0xA0000, 0xE8000),
    "shards_queries": (2, 0, 128, 768, 16, 16, 0, 1472, 0xA0000, 0xE8000),
    "uneven_partitions": (1, 729, 729, 1152, 4, 48, 48, 1472, 0xA0000, 0xE8000),
    "small": (1, 0, 17, 88, 4, 0, 0, 32, 0xA0000, 0xE8000),
}


def attention_seeds():
    for name, config in ATTENTION_CHECKS.items():
        seed = Seed()
        seed.in_(0, 7, 1)  # plan, not the helpers
        attention_config(seed, *config)
        yield name, seed.bytes()


# The compositions of the checks: (config, shard count, shard address, arenas choice or None,
# parent tile count). Q, K and V are one set of shards on tiles 0, 1, … as the checks build them.
COMPOSITION_CHECKS = {
    "two_batch_entries": ((2, 0, 24, 64, 4, 8, 8, 64, 0xA0000, 0xE8000), 6, 0x90000, None, 64),
    "three_shards": ((1, 0, 17, 88, 4, 0, 0, 32, 0xA0000, 0xE8000), 3, 0x90000, None, 32),
    "gather_passes": ((1, 0, 48, 1152, 16, 24, 0, 1472, 0xA0000, 0xE8000), 2, 0x90000, None, 1472),
    "two_arenas": ((1, 0, 8, 64, 1, 8, 8, 16, 0x6C000, 0x88000), 1, 0x6C000, 0, 16),
}


def composition_seeds():
    for name, (config, count, address, arena_choice, parent_tiles) in COMPOSITION_CHECKS.items():
        batch, query_length, length, hidden = config[:4]
        seed = Seed()
        attention_config(seed, *config)
        seed.in_(0, 15, 0 if parent_tiles == config[7] else 15)
        if parent_tiles != config[7]:
            seed.in_(1, 1472, parent_tiles)
        seed.in_(0, 3, 0)  # no phases of the parent's own
        rows = batch * (query_length or length)
        fewest = max(1, min(rows, (rows * hidden * 2 + 0xFFFF) // 0x10000))
        seed.in_(0, 7, count - fewest)
        seed.pick([0x90000, 0x6C000, 0x58000], 0, 0xE7FFF, address)
        seed.in_(0, parent_tiles - 1, 0)  # first tile
        for _ in range(count):
            seed.in_(0, 31, 1)  # shards as they are
        seed.flag(True)  # K and V are the same shards
        seed.in_(0, 6, 0)  # no blocks of the parent's own
        seed.flag(arena_choice is not None)
        if arena_choice is not None:
            seed.in_(0, 3, arena_choice)
        seed.flag(False)  # gather into [0xc0000, 0xe8000)
        yield name, seed.bytes()


# Window partitions of the placement checks: (tiles, base, limit, alignment, [(tile, regions)]).
WINDOW_CHECKS = {
    "one_pass": (2, 0x50000, 0x58000, 16, [(0, [64, 1024]), (1, [0x8000])]),
    "two_passes": (1, 4096, 4192, 16, [(0, [64]), (0, [64])]),
    "three_tiles": (16, 0x50000, 0x58000, 32, [(0, [16]), (1, [64, 64]), (2, [0x8000])]),
}


def window_seeds():
    for name, (tiles, base, limit, alignment, requirements) in WINDOW_CHECKS.items():
        seed = Seed()
        seed.pick([1, 2, 16], 0, 1472, tiles)
        seed.pick([0x50000, 4096], 0, 0xFFFFFFFF, base)
        seed.pick([0x58000, 4192], 0, 0xFFFFFFFF, limit)
        seed.pick([16, 32, 8], 0, 0xFFFFFFFF, alignment)
        seed.in_(0, 40, len(requirements))
        for tile, regions in requirements:
            seed.pick([0, 1, 2], 0, 1500, tile)
            seed.in_(0, 4, len(regions))
            for region in regions:
                seed.pick([16, 64, 1024, 0x8000], 0, 0xFFFFFFFF, region)
        yield name, seed.bytes()


# Requests of the driver's round-trip tests.
DRIVER_REQUESTS = {
    "plan_flash_attention": {
        "call": "attention::plan_flash_attention",
        "args": {"config": {"batch_size": 1, "query_sequence_length": 0, "sequence_length": 17,
                            "hidden_size": 88, "attention_heads": 4, "query_block_rows": 0,
                            "key_block_rows": 0, "tile_count": 32, "data_base": 655360,
                            "data_limit": 950272}},
    },
    "balanced_partition": {"call": "attention::balanced_partition",
                           "args": {"total": 729, "parts": 57, "index": 45}},
    "partition_address_window": {
        "call": "placement::partition_address_window",
        "args": {"requirements": [{"tile": 0, "regions": [40, 24]}, {"tile": 0, "regions": [64]},
                                  {"tile": 1, "regions": [96]}, {"tile": 1, "regions": []}],
                 "tile_count": 2, "base": 4096, "limit": 4192, "alignment": 16},
    },
}


def data_type(seed, kind, *scales):
    seed.in_(0, 3, ["f16", "f16_f8_weights", "f8_f143", "f32"].index(kind))
    for scale in scales:
        seed.in_(-128, 127, scale)


def multiple(seed, value, block):
    """gemm_fuzz's `dimension`: a multiple of `block`, or anything."""
    if block != 0 and value % block == 0 and 1 <= value // block <= 8:
        seed.in_(0, 7, 1)
        seed.in_(1, 8, value // block)
    else:
        if block != 0:
            seed.in_(0, 7, 0)
        seed.in_(0, 4096, value)


# The GEMM checks: (rows, inner, columns, block, inner block, row block or None for the chosen
# one, tiles, data type and its scales).
GEMM_CHECKS = {
    "rectangular_blocks": (96, 128, 128, 32, 64, 24, 1472, ("f16",)),
    "f32": (128, 128, 128, 64, 64, 64, 1472, ("f32",)),
    "f8_f143": (128, 128, 128, 64, 64, 64, 1472, ("f8_f143", -6, -9)),
    "f8_weights": (64, 256, 128, 128, 64, 64, 64, ("f16_f8_weights", 0)),
    "four_tiles": (320, 64, 64, 64, 64, 64, 4, ("f16_f8_weights", 0)),
    "chosen_row_block": (256, 256, 256, 64, 32, None, 1472, ("f32",)),
}


# Small configurations of the same kinds, drawn from gemm_fuzz's small ranges.
GEMM_SMALL = {
    "small_f16": (24, 64, 128, 64, 32, 12, 4, ("f16",)),
    "small_f32": (64, 64, 128, 64, 64, 24, 2, ("f32",)),
    "small_f8_f143": (24, 128, 64, 64, 64, 12, 16, ("f8_f143", -6, -9)),
    "small_f8_weights": (96, 64, 128, 64, 64, None, 4, ("f16_f8_weights", 0)),
}


def gemm_seeds():
    for name, (rows, inner, columns, block, inner_block, row_block, tiles, kind) in \
            (GEMM_CHECKS | GEMM_SMALL).items():
        full = name in GEMM_CHECKS
        seed = Seed()
        seed.in_(0, 7, 1)  # plan, not the row-block choice
        if full:
            seed.in_(0, 63, 63)
            seed.pick([32, 64, 128], 0, 512, block)
            seed.pick([32, 64], 0, 512, inner_block)
            seed.pick([64, 96, 128, 256, 320], 0, 2048, rows)
            multiple(seed, inner, inner_block)
            multiple(seed, columns, block)
            seed.pick([4, 16, 64, 1472], 0, 1472, tiles)
        else:
            seed.in_(0, 63, 0)
            seed.pick([32, 64, 16], 0, 128, block)
            seed.pick([32, 64, 16], 0, 128, inner_block)
            seed.pick([12, 24, 64, 96], 0, 256, rows)
            for value, width in ((inner, inner_block), (columns, block)):
                seed.in_(0, 7, 1)
                seed.in_(1, 3, value // width)
            seed.pick([1, 2, 4, 16], 0, 64, tiles)
        seed.flag(True)  # data range [0xa0000, 0xe8000)
        data_type(seed, *kind)
        seed.flag(False)  # no profile metadata
        seed.flag(row_block is None)
        seed.pick([12, 24, 64], 0, 2048 if full else 256, row_block or 12)
        seed.flag(False)  # then rotate the tiles
        seed.any(16, 1)
        yield name, seed.bytes()


def shape(seed, dimensions):
    seed.in_(0, 3, len(dimensions))
    for dimension in dimensions:
        seed.pick([1, 4, 16, 32, 64], 0, 1 << 40, dimension)


# Graphs like the model checks' encoder layer, as compile_fuzz's builder steps: ("input" or
# "weight", shape), ("matmul" or "add", a, b), ("softmax", a, axis), ("layer_norm" or "gelu", a),
# ("output", t). Operands are tensor ids in creation order.
GRAPHS = {
    "encoder_layer": ([("input", [16, 64]), ("weight", [64, 64]), ("matmul", 0, 1),
                       ("add", 2, 0), ("layer_norm", 3), ("gelu", 4), ("softmax", 5, 1),
                       ("output", 6)], 64),
    "one_tile": ([("input", [4, 16]), ("weight", [16, 16]), ("matmul", 0, 1), ("output", 2)], 1),
    "board": ([("input", [32, 64]), ("weight", [64, 32]), ("matmul", 0, 1), ("gelu", 2),
               ("output", 3)], 1472),
}


def compile_seeds():
    steps = {"input": 0, "weight": 1, "matmul": 2, "add": 3, "softmax": 4, "layer_norm": 5,
             "gelu": 6, "output": 8}
    for name, (graph, tiles) in GRAPHS.items():
        seed = Seed()
        seed.in_(1, 12, len(graph))
        tensors = 0
        for step in graph:
            kind = step[0]
            if tensors > 0:
                seed.in_(0, 8, steps[kind])
            if kind in ("input", "weight"):
                shape(seed, step[1])
            elif kind in ("matmul", "add"):
                seed.in_(0, tensors - 1, step[1])
                seed.in_(0, tensors - 1, step[2])
            elif kind == "softmax":
                seed.in_(0, tensors - 1, step[1])
                seed.in_(0, 3, step[2])
            elif kind in ("layer_norm", "gelu"):
                seed.in_(0, tensors - 1, step[1])
            else:
                seed.in_(0, tensors, step[1])
            if kind != "output":
                tensors += 1
        seed.flag(False)  # no extra output
        if tiles > 64:
            seed.in_(0, 63, 63)  # the full ranges
            seed.pick([1, 4, 64, 1472], 0, 2000, tiles)
        else:
            seed.in_(0, 63, 0)
            seed.pick([1, 2, 4, 16, 64], 0, 64, tiles)
        seed.in_(0, 7, 1)  # the default exchange window and arenas
        yield name, seed.bytes()


def encoder_tile(seed, tile):
    seed.pick([0, 1, 2, 63, 64, 735, 1471], 0, 1600, tile)


# Exchange requests of the encoder checks: ("p2p", sender, receiver, words) or
# ("multicast", sender, [receivers], words, offset).
ENCODER_REQUESTS = {
    "point_to_point": [("p2p", 0, 1, 16), ("p2p", 63, 64, 4148)],
    "multicast": [("multicast", 0, [1, 2, 63], 16, 0)],
    "across_the_board": [("p2p", 1471, 0, 4), ("multicast", 735, [0, 1471], 4, 100)],
}


def encoder_seeds():
    for name, requests in ENCODER_REQUESTS.items():
        seed = Seed()
        for request in requests:
            encoder_tile(seed, request[1])
            if request[0] == "p2p":
                seed.pick([1, 4, 16, 4148], 0, 5000, request[3])
                seed.in_(0, 3, 0)
                encoder_tile(seed, request[2])
            else:
                seed.pick([1, 4, 16, 4148], 0, 5000, request[3])
                seed.in_(0, 3, 1)
                seed.in_(0, 12, len(request[2]))
                for receiver in request[2]:
                    encoder_tile(seed, receiver)
                seed.pick([0, 1, 100], 0, 0xFFFFFFFF, request[4])
        yield name, seed.bytes()


# Allocation sequences like the memory checks': (tile, size, live from, live until or None for
# open, alignment, operation) with operation 0 = allocate_region in the arena [0xa0000, 0xe8000),
# 1 = find_free_region from the top, 3 = occupancy.
MEMORY_SEQUENCES = {
    "two_tiles": (4, [(0, 1024, 0, None, 32, 0), (0, 1024, 1, 3, 32, 0), (1, 0x4000, 0, 2, 16, 1),
                      (0, 32, 2, None, 8, 3)]),
    "reuse_after_lifetime": (2, [(0, 0x4000, 0, 2, 32, 0), (0, 0x4000, 2, None, 32, 0),
                                 (0, 32, 0, None, 32, 3)]),
}


def memory_seeds():
    for name, (tiles, requests) in MEMORY_SEQUENCES.items():
        seed = Seed()
        seed.in_(1, 8, tiles)
        for tile, size, live_from, live_until, alignment, operation in requests:
            seed.in_(0, tiles - 1, tile)
            seed.pick([32, 1024, 0x4000], 0, 0x100000, size)
            seed.in_(0, 8, live_from)
            seed.flag(live_until is None)
            if live_until is not None:
                seed.in_(0, 10, live_until)
            seed.pick([8, 16, 32], 0, 64, alignment)
            seed.in_(0, 3, operation)
            if operation == 0:
                seed.in_(0, 3, 1)
                seed.in_(0, 7, 1)
                seed.data_range(0xA0000, 0xE8000)
            elif operation == 1:
                seed.data_range(0xA0000, 0xE8000)
                seed.flag(False)
        yield name, seed.bytes()


# MLP configurations of the MLP tests: (batch, width, layers, block = inner block, row block,
# tiles, data base, data limit, data type and scales).
MLP_CHECKS = {
    "two_layers_f32": (26, 128, 2, 64, 13, 8, 0xA0000, 0xE8000, ("f32",)),
    "two_layers_f8_weights": (26, 128, 2, 64, 13, 8, 0xA0000, 0xE8000, ("f16_f8_weights", 0)),
    "two_inner_blocks": (26, 64, 2, 32, 13, 8, 0xA0000, 0xE8000, ("f16",)),
    "outputs_below_the_window": (27, 128, 1, 64, 14, 16, 0x4C000, 0xE8000, ("f32",)),
}


def mlp_seeds():
    for name, (batch, width, layers, block, row_block, tiles, base, limit, kind) in \
            MLP_CHECKS.items():
        full = not (width // block <= 2 and batch <= 128 and layers <= 4 and tiles <= 64)
        seed = Seed()
        seed.in_(0, 63, 63 if full else 0)
        seed.pick([32, 64, 128] if full else [32, 64, 16], 0, 512 if full else 128, block)
        seed.in_(0, 7, 1)  # inner block = block
        seed.pick([27, 64, 128, 512] if full else [12, 27, 64], 0, 2048 if full else 128, batch)
        seed.in_(0, 7, 1)
        seed.in_(1, 8 if full else 2, width // block)
        seed.pick([1, 2, 3, 8] if full else [1, 2, 3], 0, 16 if full else 4, layers)
        seed.pick([4, 16, 64, 1472] if full else [1, 2, 4, 16], 0, 1472 if full else 64, tiles)
        data_range_or_default(seed, base, limit)
        data_type(seed, *kind)
        seed.flag(False)  # the row block as given
        seed.pick([12, 14, 24, 64], 0, 2048 if full else 128, row_block)
        yield name, seed.bytes()


EPSILON = 0x358637BD  # 1e-6 in single precision, as the row-wise checks use


def rowwise_seeds():
    # The checks' layer norm of 729 rows of 1152 columns in shards of 12 rows on the board.
    seed = Seed()
    seed.in_(0, 5, 0)
    seed.in_(0, 63, 63)  # the full ranges
    seed.flag(True)
    seed.pick([24, 97, 128, 1458], 0, 4096, 729)
    seed.pick([64, 256, 768, 1024], 0, 4096, 1152)
    seed.pick([1, 12, 24, 64], 0, 4096, 12)
    seed.pick([16, 64, 1472], 0, 1472, 1472)
    seed.pick([EPSILON], 0, 0xFFFFFFFF, EPSILON)
    yield "layer_norm_729_rows", seed.bytes()
    # Appends on 97 rows of 768 columns in a parent of 16 tiles: the layer norm (1), the residual
    # add (3) and the fused residual layer norm (4).
    for mode, name in ((1, "appended_layer_norm"), (3, "residual_add"), (4, "fused_residual")):
        seed = Seed()
        seed.in_(0, 5, mode)
        seed.in_(0, 63, 0)  # the small ranges
        seed.pick([4, 16, 64], 1, 64, 16)
        seed.pick([24, 97, 128], 0, 256, 97)
        seed.pick([64, 256, 768, 1024], 0, 1024, 768)
        seed.in_(0, 3, 0)  # no phases
        seed.in_(0, 4, 0)  # no blocks of the parent's own
        shard_set(seed, 97, 768, 16, 0x90000, 0)
        seed.flag(True)  # data range [0xa0000, 0xe8000)
        seed.pick([EPSILON], 0, 0xFFFFFFFF, EPSILON)
        if mode != 1:
            shard_set(seed, 97, 768, 16, 0x6C000, 1 if mode == 3 else 0)
        yield name, seed.bytes()


def shard_set(seed, rows, columns, tiles, address, first_tile):
    """`shards` of row_shard_input.hpp: as few shards as fit 64 KiB each, as they are."""
    fewest = max(1, min(rows, (rows * columns * 2 + 0xFFFF) // 0x10000))
    seed.in_(0, 7, 0)
    seed.pick([0x90000, 0x6C000, 0x58000], 0, 0xE7FFF, address)
    seed.in_(0, tiles - 1, first_tile)
    for _ in range(fewest):
        seed.in_(0, 31, 1)


def composed_gemm_config(seed, rows, inner, columns, row_block, tiles, kind):
    """gemm_composition_fuzz's `gemm_config`: 64-wide blocks, the data range [0xb0000, 0xe8000),
    small sizes unless the sizes need the full ranges."""
    full = max(rows, row_block) > 256 or max(inner, columns) > 512 or tiles > 64
    seed.in_(0, 63, 63 if full else 0)
    most = 2048 if full else 256
    seed.pick([64, 32, 128], 0, 512 if full else 128, 64)
    seed.pick([64, 32], 0, 512 if full else 128, 64)
    seed.pick([12, 16, 24, 64], 0, most, row_block)
    seed.pick([24, 12, 30, 48, 64, 128], 0, most, rows)
    for value in (inner, columns):
        if 1 <= value // 64 <= 4 and value % 64 == 0:
            seed.in_(0, 7, 0)
            seed.in_(1, 4, value // 64)
        else:
            seed.in_(0, 7, 7)
            seed.in_(0, 2 * most, value)
    seed.pick([2, 4, 8, 16, 64], 0, 1472 if full else 64, tiles)
    seed.flag(False)
    data_type(seed, *kind)
    seed.flag(False)  # no profile metadata


# The composition checks: (mode, GEMM (rows, inner, columns, row block, tiles, data type), input
# (block height, block width or None for row shards, first tile)). Blocks are stacked per tile
# from 0x90000.
GEMM_COMPOSITION_CHECKS = {
    "reblocked_shards": (0, (30, 64, 64, 16, 4, ("f16",)), (10, None, 0)),
    "reblocked_shards_f8": (0, (30, 64, 64, 16, 4, ("f8_f143", -4, -7)), (10, None, 0)),
    "window_passes": (0, (128, 512, 64, 16, 2, ("f16",)), (16, None, 0)),
    "block_prelude": (2, (24, 192, 64, 12, 2, ("f16",)), (12, 64, 1)),
    "single_block": (2, (12, 64, 64, 12, 2, ("f16",)), (12, 64, 1)),
    "native_fp8_blocks": (2, (48, 64, 64, 12, 8, ("f8_f143", -4, -7)), (16, 64, 0)),
}


def gemm_composition_seeds():
    for name, (mode, gemm, (height, width, first)) in GEMM_COMPOSITION_CHECKS.items():
        rows, inner, _, _, tiles, _ = gemm
        seed = Seed()
        seed.in_(0, 7, mode)
        composed_gemm_config(seed, *gemm)
        seed.in_(0, 15, 0)  # the parent has the GEMM's tiles
        seed.in_(0, 3, 0)  # and no phases
        seed.pick([16, 12, 24, 64], 1, 1024, height)
        if width is not None:
            seed.pick([64, 32, 16], 1, 1024, width)
        seed.pick([0x90000, 0x6C000, 0x58000], 0, 0xE7FFF, 0x90000)
        seed.in_(0, tiles - 1, first)
        for _ in range(-(-rows // height) * (-(-inner // width) if width else 1)):
            seed.in_(0, 31, 0)  # blocks as they are
        seed.in_(0, 4, 0)  # no blocks of the parent's own
        seed.in_(0, 2, 0)  # the plain entry point
        seed.in_(0, 3, 0)  # no bias
        yield name, seed.bytes()
    # The bias check: a 24 x 128 GEMM output on four tiles given a bias in [0xa0000, 0xe8000).
    seed = Seed()
    seed.in_(0, 7, 5)
    composed_gemm_config(seed, 24, 64, 128, 12, 4, ("f16",))
    seed.in_(0, 7, 0)  # no block off
    seed.flag(False)  # the arena entry point
    seed.in_(0, 3, 1)
    yield "bias", seed.bytes()
    # The rotation check: 128 resident bytes on tile 0 of four; two one-row blocks on tiles 0, 1.
    seed = Seed()
    seed.in_(0, 7, 6)
    seed.pick([4, 16], 0, 1472, 4)
    seed.in_(0, 15, 0)
    seed.in_(0, 3, 0)
    seed.in_(0, 4, 1)
    seed.data_range(0xB0000, 0xE8000)  # inside the policy's arena
    seed.in_(0, 0, 0)  # live from phase 0
    seed.in_(0, 3, 0)  # on tile 0
    seed.in_(0, 0x38000, 128)
    seed.flag(False)  # to the open end
    seed.in_(0, 16, 2)
    for tile in (0, 1):
        seed.in_(0, 6, tile)
        seed.pick([1, 12, 64], 0, 0xFFFF, 1)
        seed.pick([32, 64], 0, 0xFFFF, 32)
    seed.pick([1, 2, 4], 0, 0xFFFFFFFF, 2)
    seed.in_(0, 2, 0)  # the contiguous policy
    seed.in_(0, 3, 0)  # balanced
    yield "rotation", seed.bytes()
    # The relocated plan behind a parent holding one block, under the TORV policy.
    seed = Seed()
    seed.in_(0, 7, 4)
    composed_gemm_config(seed, 64, 128, 128, 16, 16, ("f16_f8_weights", 0))
    seed.in_(0, 15, 0)
    seed.in_(0, 3, 1)
    seed.in_(0, 4, 1)
    seed.data_range(0x88000, 0xE8000)
    seed.in_(0, 1, 0)
    seed.in_(0, 15, 3)
    seed.in_(0, 0x60000, 0x4000)
    seed.flag(False)
    seed.in_(0, 2, 1)
    seed.pick([0x58000, 0x6C000], 0, 0x80000, 0x58000)
    seed.pick([0xE8000, 0xC0000], 0, 0xE8000, 0xE8000)
    for order, count in ((0, 3), (1, 3)):
        seed.in_(0, 1, order)
        seed.in_(1, 3, count)
    seed.in_(0, 3, 0)
    yield "appended_plan", seed.bytes()


def main():
    sets = {
        "attention_fuzz": dict(attention_seeds()),
        "attention_composition_fuzz": dict(composition_seeds()),
        "window_fuzz": dict(window_seeds()),
        "gemm_fuzz": dict(gemm_seeds()),
        "compile_fuzz": dict(compile_seeds()),
        "encoder_fuzz": dict(encoder_seeds()),
        "memory_fuzz": dict(memory_seeds()),
        "mlp_fuzz": dict(mlp_seeds()),
        "rowwise_fuzz": dict(rowwise_seeds()),
        "gemm_composition_fuzz": dict(gemm_composition_seeds()),
        "driver_json_fuzz": {name: json.dumps(request, sort_keys=True).encode()
                             for name, request in DRIVER_REQUESTS.items()},
    }
    for target, seeds in sets.items():
        directory = CORPUS / target
        directory.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (directory / name).write_bytes(data)


if __name__ == "__main__":
    main()
