"""The Vesk compiler library from Python.

Every function of the `vesk` driver's call table is reachable through `call(name, **args)`,
with the same names and arguments as `vesk call` and plain Python values (dicts, lists, ints,
floats, strings, None) in the driver's JSON form. `calls()` lists them. The convenience functions
below cover the main path: build the encoder graph, compile it, plan a blocked GEMM, lower a
schedule and summarise it.

A schedule, and a plan that holds one (`BlockedGemmPlan`, `FlashAttentionPlan`, `EncoderPlan`),
comes back as a handle that keeps the library's own value: the planners of the encoder chain
(`append_...`, `end_tensor_lifetimes`) take one and return the extended one without converting
it, a field read converts only that field, `.to_dict()` gives the plain form and
`Schedule.from_dict(d)` takes it back. A planner takes over the value of a handle that nothing
else holds rather than copying it, which leaves that handle spent (using it raises ValueError):
rebind the name (`schedule, out = vesk.append_...(schedule, ...)`) or pass `schedule.copy()`.
Handles pickle, and `vesk.call` takes them where a value of their type goes. `map_compile` runs
independent compiles over any executor.

A library failure raises a `CompileError` subclass (`GraphError`, `SramError`, `ExchangeError`);
a malformed call raises TypeError or ValueError naming the faulty argument's path.
"""

import concurrent.futures
import inspect
import os

from . import _vesk
from ._vesk import (
    BlockedGemmPlan,
    EncoderPlan,
    FlashAttentionPlan,
    Schedule,
    append_add_affine_layer_norm_f16_with_memory_policy,
    append_add_f16_row_shards_in_place,
    append_affine_layer_norm_f16_with_memory_policy,
    append_bias_f16_c16_in_arenas,
    append_blocked_gemm_f16_with_a16_blocks_with_memory_policy,
    append_blocked_gemm_f16_with_a16_input_with_memory_policy,
    append_c16_to_a16_blocks_gelu_f16_in_arenas,
    append_c16_to_a16_row_shards_reblocked_in_arenas,
    append_flash_attention_from_a16_qkv_in_arenas,
    append_flash_attention_to_a16_row_shards_in_arenas,
    check_dataflow,
    validate_allocations,
)

__all__ = [
    "BlockedGemmPlan",
    "Call",
    "CompileError",
    "EncoderPlan",
    "ExchangeError",
    "FlashAttentionPlan",
    "GraphError",
    "Schedule",
    "SramError",
    "append_add_affine_layer_norm_f16_with_memory_policy",
    "append_add_f16_row_shards_in_place",
    "append_affine_layer_norm_f16_with_memory_policy",
    "append_bias_f16_c16_in_arenas",
    "append_blocked_gemm_f16_with_a16_blocks_with_memory_policy",
    "append_blocked_gemm_f16_with_a16_input_with_memory_policy",
    "append_c16_to_a16_blocks_gelu_f16_in_arenas",
    "append_c16_to_a16_row_shards_reblocked_in_arenas",
    "append_flash_attention_from_a16_qkv_in_arenas",
    "append_flash_attention_to_a16_row_shards_in_arenas",
    "call",
    "calls",
    "check_dataflow",
    "compile",
    "encoder_graph",
    "end_tensor_lifetimes",
    "lower",
    "map_compile",
    "plan_blocked_gemm",
    "plan_encoder",
    "summary",
    "validate_allocations",
]


class CompileError(Exception):
    """A failure answered by the library: `kind` ("Graph", "Memory", "Exchange", or
    "ExchangeError" when an encoder function fails on its own), `message` (the payload text) and
    `display` (the full text, also the exception's string)."""

    def __init__(self, kind, message, display):
        super().__init__(display)
        self.kind = kind
        self.message = message
        self.display = display

    def __reduce__(self):
        # Rebuilt with all three fields, as a process pool or a cluster sends it back.
        return type(self), (self.kind, self.message, self.display)


class GraphError(CompileError):
    """Invalid input, configuration or composition (kind "Graph")."""


class SramError(CompileError):
    """Tile SRAM that cannot be allocated, or a broken allocation invariant (kind "Memory")."""


class ExchangeError(CompileError):
    """A transfer the exchange encoder refuses (kind "Exchange" or "ExchangeError")."""


_ERROR_CLASSES = {
    "Graph": GraphError,
    "Memory": SramError,
    "Exchange": ExchangeError,
    "ExchangeError": ExchangeError,
}


def call(name, /, **args):
    """Calls the library function `name` of the driver's call table with `args` by parameter
    name, each in its JSON form, and returns the result in the same form. A method's receiver is
    passed under the lower-case name of its type (`graph`, `schedule`, `topology`, ...)."""
    succeeded, value = _vesk.call(name, args)
    if succeeded:
        return value
    error_class = _ERROR_CLASSES.get(value["kind"], CompileError)
    raise error_class(value["kind"], value["message"], value["display"])


_OPTIONAL = " (optional)"


class Call:
    """One call of the table: call it with its parameters as keyword arguments, each in its JSON
    form (docs/json-format.md). Its docstring is what `vesk call --describe NAME` prints: each
    argument with its type and, for one that may be left out, its default; the result; and the
    fields and variants of every record and choice these mention."""

    def __init__(self, name, parameters, optional=()):
        self.name = name
        self.parameters = tuple(parameters)
        # The parameters that may be left out, which then take their defaults.
        self.optional = frozenset(optional)
        self.__doc__ = _vesk.describe(name)
        self.__signature__ = inspect.Signature(
            [
                inspect.Parameter(
                    p,
                    inspect.Parameter.KEYWORD_ONLY,
                    default=None if p in self.optional else inspect.Parameter.empty,
                )
                for p in self.parameters
            ]
        )

    def __call__(self, **args):
        given = {k: v for k, v in args.items() if not (k in self.optional and v is None)}
        return call(self.name, **given)

    def __repr__(self):
        listed = (p + _OPTIONAL if p in self.optional else p for p in self.parameters)
        return f"{self.name}({', '.join(listed)})"


def _load_calls():
    table = {}
    for name, parameters in _vesk.calls():
        listed = [p for p in parameters.split(", ") if p]
        optional = [p.removesuffix(_OPTIONAL) for p in listed if p.endswith(_OPTIONAL)]
        table[name] = Call(name, [p.removesuffix(_OPTIONAL) for p in listed], optional)
    return table


_CALLS = _load_calls()


def calls():
    """Every call of the driver's table by name, in alphabetical order; each entry shows its
    parameters, carries its docstring and can be called with keyword arguments."""
    return dict(_CALLS)


def encoder_graph(sequence, hidden, heads, feed_forward):
    """The transformer-encoder graph for these dimensions (the call `encoder_graph`)."""
    config = {"sequence": sequence, "hidden": hidden, "heads": heads, "feed_forward": feed_forward}
    return call("encoder_graph", config=config)


def compile(graph, tile_count=64, **options):
    """Compiles `graph` for `tile_count` tiles (the call `compile`) and returns the schedule.
    Other compiler options (`exchange_base`, `exchange_limit`, `data_arenas`) may be given by
    name; those not given keep the library's defaults."""
    merged = call("CompilerOptions::default")
    for key in options:
        if key not in merged:
            raise TypeError(f"compile() got an unexpected option {key!r}")
    merged.update(options)
    merged["tile_count"] = tile_count
    return call("compile", graph=graph, options=merged)


def plan_blocked_gemm(**config):
    """Plans one blocked matrix product (the call `plan_blocked_gemm`) for the fields of a
    blocked GEMM configuration given by name (`retain_profile_metadata` may be left out: False);
    returns the plan as a `BlockedGemmPlan` handle (schedule and block placements)."""
    return _vesk.plan_blocked_gemm(config)


def plan_encoder(sequence, hidden, heads, feed_forward, layers, **choices):
    """Plans a whole transformer encoder (the call `model::plan_encoder`) and returns the plan as
    an `EncoderPlan` handle: its schedule, the placements of the input, of every named parameter
    and of the output, and the report. Other configuration fields (`batch`, `data_type`, `norm`,
    `layer_norm_epsilon`, `tile_count`, `row_shard_rows`, `gemm_row_block`, `query_block_rows`,
    `key_block_rows`, `memory`, `packing`) may be given by name; those not given keep the library's defaults
    (batch 1, F16, post-norm, epsilon 1e-12, 1472 tiles, every choice measured, exchanges lowered
    "Specified"; "Packed" gives shorter exchanges)."""
    config = {
        "batch": 1,
        "sequence": sequence,
        "hidden": hidden,
        "heads": heads,
        "feed_forward": feed_forward,
        "layers": layers,
        "data_type": {"kind": "F16"},
        "norm": "PostNorm",
        "layer_norm_epsilon": 1e-12,
        "tile_count": 1472,
        "row_shard_rows": None,
        "gemm_row_block": None,
        "query_block_rows": None,
        "key_block_rows": None,
        "memory": None,
        "packing": "Specified",
    }
    for key in choices:
        if key not in config:
            raise TypeError(f"plan_encoder() got an unexpected field {key!r}")
    config.update(choices)
    return _vesk.plan_encoder(config)


def lower(schedule, topology="kelda", options=None):
    """Lowers a schedule (a `Schedule` or its plain form) into one program per tile on
    `topology` (the Kelda board by default; the call `Schedule::lower_tile_programs`). `options`
    are the lowering options, such as {"packing": "Packed"}; the library's defaults when left
    out."""
    return _vesk.lower_tile_programs(schedule, topology, options)


def summary(schedule):
    """The table that `vesk summary` prints for a schedule, or for any value holding one (such
    as a GEMM plan); ValueError when there is none."""
    return _vesk.summary(schedule)


def end_tensor_lifetimes(schedule, tensors):
    """Ends, at the schedule's current phase count, the storage of `tensors` (tensor ids, or
    placements: dicts with a "tensor" field, such as the shards and blocks the planners return)
    so that later steps may reuse it; returns the new `Schedule`."""
    ids = [t["tensor"] if isinstance(t, dict) else t for t in tensors]
    return _vesk.end_tensor_lifetimes(schedule, ids)


def map_compile(function, configs, executor=None, return_exceptions=False):
    """Runs `function(config)` for every config as independent tasks of `executor` (any
    `concurrent.futures.Executor`: a thread pool, a process pool, or a cluster's executor such as
    `distributed.Client.get_executor()`) and returns the results in the order of `configs`.

    With no executor, a thread pool with one thread per core runs them: the library releases the
    GIL while it plans, so the threads compile in parallel. A process pool or a cluster needs a
    `function` it can pickle (a module-level function); handles pickle in a compact form.

    A failure raises the exception of the first failing config in the order of `configs`, with a
    note naming its index, once the compiles before it have finished; the compiles not yet
    started are cancelled. This is what the built-in `map` and `Executor.map` do, so a sweep
    never goes on silently with a hole in its results. With `return_exceptions=True` every
    compile runs and a failing one's exception stands in its place in the list, for sweeps in
    which some configs are expected not to fit."""
    configs = list(configs)
    if executor is None:
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            return map_compile(function, configs, pool, return_exceptions)
    futures = [executor.submit(function, config) for config in configs]
    results = []
    for index, future in enumerate(futures):
        try:
            results.append(future.result())
        except Exception as error:
            if return_exceptions:
                results.append(error)
                continue
            for pending in futures[index + 1 :]:
                pending.cancel()
            error.add_note(f"map_compile: raised by configs[{index}]")
            raise
    return results
