"""The convenience functions are thin layers over the call table, and the README example runs as
printed."""

import contextlib
import io
import pathlib
import re

import pytest

import vesk
from conftest import same_json

README_OPTIONS = {
    "exchange_base": 327680,
    "exchange_limit": 360448,
    "data_arenas": [{"base": 360448, "limit": 524288}, {"base": 557056, "limit": 917504}],
}


def test_encoder_graph_and_compile_take_the_call_table_defaults(driver, small_encoder):
    config = {"sequence": 32, "hidden": 64, "heads": 4, "feed_forward": 256}
    assert same_json(small_encoder, driver.call("encoder_graph", config=config)["result"])
    defaults = vesk.call("CompilerOptions::default")
    expected = driver.call("compile", graph=small_encoder, options={**defaults, "tile_count": 1472})
    assert same_json(vesk.compile(small_encoder, 1472), expected["result"])
    options = {"tile_count": 64, **README_OPTIONS}
    expected = driver.call("compile", graph=small_encoder, options=options)
    assert same_json(vesk.compile(small_encoder, **README_OPTIONS), expected["result"])


def test_compile_refuses_an_unknown_option(small_encoder):
    with pytest.raises(TypeError, match="compile\\(\\) got an unexpected option 'tiles'"):
        vesk.compile(small_encoder, tiles=4)
    with pytest.raises(vesk.GraphError, match="invalid compiler options"):
        vesk.compile(small_encoder, tile_count=0)


def test_lower_and_summary_match_the_driver(driver, small_encoder):
    schedule = vesk.compile(small_encoder, **README_OPTIONS)
    expected = driver.call("Schedule::lower_tile_programs", schedule=schedule, topology="kelda")
    assert same_json(vesk.lower(schedule), expected["result"])
    # The summary finds the schedule inside any document, as `vesk summary` does.
    assert vesk.summary(schedule) == driver.summary(schedule)
    assert vesk.summary({"result": schedule}) == driver.summary(schedule)
    with pytest.raises(ValueError):
        vesk.summary({"result": 1})


def test_lower_and_plan_encoder_pass_the_packing_through(driver):
    specified = vesk.plan_encoder(32, 64, 2, 128, 2, tile_count=8)["report"]
    plan = vesk.plan_encoder(32, 64, 2, 128, 2, tile_count=8, packing="Packed")
    assert plan["report"]["exchange_cycles"] < specified["exchange_cycles"]
    assert plan["report"]["exchange_cycles_bound"] == specified["exchange_cycles_bound"]
    with pytest.raises(ValueError, match="packing: expected one of Specified, Packed"):
        vesk.plan_encoder(32, 64, 2, 128, 2, tile_count=8, packing="packed")

    packed = {"packing": "Packed"}
    expected = driver.call("Schedule::lower_tile_programs", schedule=plan["schedule"].to_dict(),
                           topology="kelda", options=packed)
    programs = vesk.lower(plan["schedule"], options=packed)
    assert same_json(programs, expected["result"])
    assert not same_json(programs, vesk.lower(plan["schedule"]))


def _readme_section(title):
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    section = readme.split(f"## {title}\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```(\w+)\n(.*?)```", section, re.DOTALL)


def test_the_readme_example_prints_what_the_readme_shows():
    # The first example of the section and the text it prints.
    blocks = {}
    for language, code in _readme_section("From Python"):
        blocks.setdefault(language, code)
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        exec(compile(blocks["python"], "README.md", "exec"), {})
    assert output.getvalue() == blocks["text"]


def test_plan_encoder_is_the_call_with_the_library_defaults(driver):
    config = {"batch": 1, "sequence": 32, "hidden": 64, "heads": 2, "feed_forward": 128,
              "layers": 1, "data_type": {"kind": "F16"}, "norm": "PreNorm",
              "layer_norm_epsilon": 1e-6, "tile_count": 8, "row_shard_rows": None,
              "gemm_row_block": None, "query_block_rows": None, "key_block_rows": None,
              "memory": None, "packing": "Specified"}
    expected = driver.call("model::plan_encoder", config=config)["result"]
    plan = vesk.plan_encoder(32, 64, 2, 128, 1, norm="PreNorm", layer_norm_epsilon=1e-6,
                             tile_count=8)
    assert same_json(plan.to_dict(), expected)
    assert plan["report"]["layers"] == 1
    with pytest.raises(TypeError, match="unexpected field 'tiles'"):
        vesk.plan_encoder(32, 64, 2, 128, 1, tiles=8)
    with pytest.raises(vesk.GraphError, match="heads that divide the hidden size"):
        vesk.plan_encoder(32, 64, 3, 128, 1, tile_count=8)
