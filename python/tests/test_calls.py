"""The module reaches the driver's call table: the same calls, and the same answers."""

import inspect
import math
import pydoc
import re

import pytest

import vesk
from conftest import same_json

OPEN_END = 18446744073709551615


def test_calls_are_the_driver_table(driver):
    listed = driver.run("call", "--list").stdout.splitlines()
    assert [repr(call) for call in vesk.calls().values()] == listed
    for line, (name, call) in zip(listed, vesk.calls().items()):
        parameters = re.fullmatch(r"([^(]+)\((.*)\)", line).group(2)
        assert call.name == name
        listed = [p.removesuffix(" (optional)") for p in parameters.split(", ") if p]
        assert call.parameters == tuple(listed)


def test_every_call_is_described_as_the_driver_describes_it(driver):
    for name, call in vesk.calls().items():
        assert call.__doc__ == driver.run("call", "--describe", name).stdout
        assert list(inspect.signature(call).parameters) == list(call.parameters)
    doc = pydoc.render_doc(vesk.calls()["compile"])
    assert "options: CompilerOptions, optional (default" in doc
    # An optional parameter may be left out of the call.
    lower = vesk.calls()["Schedule::lower_exchanges"]
    assert lower.optional == {"options"}
    assert inspect.signature(lower).parameters["options"].default is None


def _schedule_of_one_exchange(transfers, tile_count):
    return {
        "layouts": [],
        "phases": [{"kind": "Exchange", "transfers": transfers}],
        "allocations": [],
        "tile_count": tile_count,
        "peak_sram": {},
    }


# One call of each area, with values that exercise the conversions: an in-place call, the open
# lifetime end (a 64-bit unsigned integer), 32-bit floats, tile-keyed maps and choices.
AREA_CALLS = [
    ("Graph::input", dict(graph={"tensors": [], "ops": [], "outputs": []}, name="x", shape=[2, 3])),
    ("layer_norm", dict(input=[1.0, 2.0, 4.0, -1.5], rows=2, columns=2, epsilon=1e-05)),
    (
        "allocate_region",
        dict(
            requests=[
                {
                    "tensor": 1,
                    "tile": 0,
                    "size": 512,
                    "live_from": 0,
                    "live_until": OPEN_END,
                    "alignment": 16,
                    "kind": {"kind": "Home"},
                    "arenas": [{"base": 4096, "limit": 4352}, {"base": 8192, "limit": 12288}],
                    "label": "x",
                }
            ]
        ),
    ),
    ("MemoryPolicy::torv", dict(ordinary_low_base=425984, data_limit=950272,
                                resident_order=["OrdinaryHigh", "Interleaved"],
                                transient_order=["Interleaved"])),
    ("Topology::point_to_point", dict(topology="kelda", sender_logical=0, receiver_logical=1, count=16)),
    ("validate_transfers", dict(transfers=[{"source_tile": 0, "destination_tile": 1, "tensor": 1, "bytes": 4}])),
    ("Schedule::lower_exchanges", dict(
        schedule=_schedule_of_one_exchange([], 1), topology={"logical_to_physical": [0, 1]})),
    ("attention::plan_flash_attention", dict(config={
        "batch_size": 1, "query_sequence_length": 12, "sequence_length": 40, "hidden_size": 64,
        "attention_heads": 2, "query_block_rows": 6, "key_block_rows": 16, "tile_count": 8,
        "data_base": 0xA0000, "data_limit": 0xE8000})),
    ("plan_affine_layer_norm_f16", dict(config={
        "rows": 16, "columns": 64, "row_block_dimension": 8, "tile_count": 2,
        "data_base": 0xA0000, "data_limit": 0xE8000, "epsilon_bits": 0x358637BD})),
]


@pytest.mark.parametrize("name,args", AREA_CALLS, ids=[name for name, _ in AREA_CALLS])
def test_one_call_of_each_area_answers_as_the_driver(driver, name, args):
    expected = driver.call(name, **args)
    assert "result" in expected, expected
    assert same_json(vesk.call(name, **args), expected["result"])


def test_results_go_back_in_as_arguments(driver, small_encoder):
    schedule = vesk.compile(small_encoder, tile_count=64)
    assert vesk.call("Schedule::validate_allocations", schedule=schedule) is None
    expected = driver.call("Schedule::lower_exchanges", schedule=schedule, topology="kelda")
    assert same_json(vesk.call("Schedule::lower_exchanges", schedule=schedule, topology="kelda"),
                     expected["result"])


def test_values_keep_their_json_form():
    # The open end stays a 64-bit unsigned integer and 1e-05f its shortest decimal.
    region = vesk.call("allocate_region", **AREA_CALLS[2][1])
    assert region[0]["live_until"] == OPEN_END
    kind = {"kind": "LayerNorm", "epsilon": 1e-05}
    assert vesk.call("operation_name", kind=kind) == "layer_norm"
    graph = vesk.call("Graph::layer_norm", graph=vesk.call("Graph::input", **AREA_CALLS[0][1])["graph"],
                      name="n", input=0, epsilon=1e-05)["graph"]
    assert graph["ops"][0]["kind"] == kind
    # NaN and the infinities, which JSON cannot hold, become None, which no float argument takes.
    for value in (math.nan, math.inf, None):
        with pytest.raises(TypeError, match="gelu: args.value: expected a number, found null"):
            vesk.call("gelu", value=value)
    # Tuples are lists, and anything with __index__ is an integer.
    class Index:
        def __index__(self):
            return 45

    assert vesk.call("kelda_logical_to_physical", logical=Index()) == 1410
    assert vesk.call("Tensor::elements", tensor={"id": 0, "name": "t", "dtype": "F32", "shape": (2, 3, 4),
                                                 "kind": "Input", "producer": None}) == 24


def test_a_call_with_a_parameter_called_name(small_encoder):
    # `call` takes its own name positionally, so "name" is free for the graph builders.
    answer = vesk.call("Graph::input", graph={"tensors": [], "ops": [], "outputs": []}, name="name",
                       shape=[1])
    assert answer["graph"]["tensors"][0]["name"] == "name"
    assert vesk.calls()["Graph::input"](graph=answer["graph"], name="y", shape=[2])["return"] == 1


def test_the_cycle_collector_state_is_kept():
    # Conversion pauses the collector; it must come back exactly as it was.
    import gc

    assert gc.isenabled()
    vesk.call("Topology::kelda")
    assert gc.isenabled()
    gc.disable()
    try:
        vesk.call("Topology::kelda")
        assert not gc.isenabled()
    finally:
        gc.enable()
