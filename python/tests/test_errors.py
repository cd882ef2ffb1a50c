"""Library failures raise one CompileError subclass per kind; malformed calls raise TypeError or
ValueError naming the argument's path, with the driver's own words."""

import pytest

import vesk

ONE_EXCHANGE_TO_TILE_5000 = {
    "layouts": [],
    "phases": [{"kind": "Exchange", "transfers": [
        {"source_tile": 0, "destination_tile": 5000, "tensor": 1, "bytes": 4}]}],
    "allocations": [],
    "tile_count": 1,
    "peak_sram": {},
}

FAILURES = [
    (vesk.GraphError, "encoder_graph",
     dict(config={"sequence": 32, "hidden": 64, "heads": 3, "feed_forward": 256})),
    (vesk.SramError, "allocate_region", dict(requests=[{
        "tensor": 1, "tile": 0, "size": 1024, "live_from": 0, "live_until": 2, "alignment": 16,
        "kind": {"kind": "Home"}, "arenas": [{"base": 4096, "limit": 4352}], "label": "x"}])),
    (vesk.ExchangeError, "Schedule::lower_exchanges",
     dict(schedule=ONE_EXCHANGE_TO_TILE_5000, topology="kelda")),
    (vesk.ExchangeError, "Topology::point_to_point",
     dict(topology="kelda", sender_logical=0, receiver_logical=1, count=0)),
]


@pytest.mark.parametrize("error_class,name,args", FAILURES,
                         ids=["Graph", "Memory", "Exchange", "ExchangeError"])
def test_a_failure_raises_its_class_with_the_driver_error(driver, error_class, name, args):
    expected = driver.call(name, **args)["error"]
    with pytest.raises(error_class) as raised:
        vesk.call(name, **args)
    error = raised.value
    assert (error.kind, error.message, error.display) == (
        expected["kind"], expected["message"], expected["display"])
    assert str(error) == expected["display"]
    assert isinstance(error, vesk.CompileError)


def test_error_classes():
    assert not issubclass(vesk.SramError, MemoryError)
    assert "MemoryError" not in vars(vesk)
    for error_class in (vesk.GraphError, vesk.SramError, vesk.ExchangeError):
        assert issubclass(error_class, vesk.CompileError)
    assert issubclass(vesk.CompileError, Exception)


ENCODER = {"sequence": 32, "hidden": 64, "heads": 4, "feed_forward": 256}

# Malformed calls the driver itself refuses: the module raises with the driver's message.
DRIVER_REFUSED = [
    ("gelu", dict(value="one"), TypeError, "args.value: expected a number, found a string"),
    ("gelu", dict(), TypeError, 'args: missing field "value"'),
    ("gelu", dict(value=1, valu=2), TypeError, 'args: unexpected field "valu"'),
    ("encoder_graph", dict(config={**ENCODER, "heads": "4"}), TypeError,
     "args.config.heads: expected a 64-bit unsigned integer, found a string"),
    ("encoder_graph", dict(config={**ENCODER, "heads": -4}), ValueError,
     "args.config.heads: -4 is out of range for a 64-bit unsigned integer"),
    ("gelu", dict(value=1e300), ValueError, "args.value: 1e+300 is out of range for a 32-bit float"),
    ("DType::size", dict(dtype="F16"), ValueError, 'args.dtype: expected one of F32, found "F16"'),
    ("LoweredExchangeEpoch::row_for", dict(epoch={"groups": [], "tile_rows": {"x": [0] * 9},
                                                  "cost": {"launches": 0, "estimated_cycles": 0,
                                                           "payload_words": 0}}, tile=0),
     ValueError, 'args.epoch.tile_rows.x: key "x" is not a decimal integer'),
]


@pytest.mark.parametrize("name,args,error_class,problem", DRIVER_REFUSED)
def test_a_malformed_call_names_the_argument_path(driver, name, args, error_class, problem):
    assert driver.call(name, **args)["error"]["message"] == problem
    with pytest.raises(error_class) as raised:
        vesk.call(name, **args)
    assert str(raised.value) == f"{name}: {problem}"


def test_an_unknown_call_is_a_value_error():
    with pytest.raises(ValueError, match=r'^plan_everything: unknown call "plan_everything"; known calls: '):
        vesk.call("plan_everything")


class Cycle(list):
    pass


cycle = Cycle()
cycle.append(cycle)

# Values that have no JSON form never reach the driver.
NOT_JSON = [
    (dict(shape={2, 3}), TypeError,
     "args.shape: cannot pass a value of type set; expected None, bool, int, float, str, list, "
     "tuple, dict or a handle such as Schedule"),
    (dict(shape=[2, 3.5j]), TypeError,
     "args.shape[1]: cannot pass a value of type complex; expected None, bool, int, float, str, "
     "list, tuple, dict or a handle such as Schedule"),
    (dict(graph={"tensors": [], 1: []}), TypeError,
     "args.graph: keys are strings, found a key of type int"),
    (dict(shape=[2**64]), ValueError,
     "args.shape[0]: 18446744073709551616 is out of range for a 64-bit integer"),
    (dict(shape=[-(2**63) - 1]), ValueError,
     "args.shape[0]: -9223372036854775809 is out of range for a 64-bit integer"),
    (dict(shape=cycle), ValueError, "nested deeper than 256 levels"),
    (dict(name="\ud800"), ValueError, "args.name: a string that is not valid Unicode"),
]


@pytest.mark.parametrize("args,error_class,problem", NOT_JSON)
def test_a_value_without_a_json_form_names_its_path(args, error_class, problem):
    with pytest.raises(error_class) as raised:
        vesk.call("Graph::input", **args)
    text = str(raised.value)
    assert text.startswith("Graph::input: args") and text.endswith(problem)


def test_an_exception_from_a_value_passes_through():
    class Broken:
        def __index__(self):
            raise RuntimeError("broken index")

    with pytest.raises(RuntimeError, match="broken index"):
        vesk.call("kelda_logical_to_physical", logical=Broken())
