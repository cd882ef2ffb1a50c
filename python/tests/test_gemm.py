"""A sweep over GEMM row blocks, as a tuning notebook runs it: each plan equals the driver's answer
to the same request."""

import math

import pytest

import vesk
from conftest import same_json

CONFIG = {
    "rows": 96,
    "inner_dimension": 128,
    "columns": 128,
    "block_dimension": 64,
    "inner_block_dimension": 64,
    "row_block_dimension": 0,
    "tile_count": 16,
    "data_base": 0xA0000,
    "data_limit": 0xE8000,
    "data_type": {"kind": "F16"},
    "retain_profile_metadata": False,
}


@pytest.mark.parametrize("row_block", [12, 24, 48])
def test_a_row_block_sweep_plans_as_the_driver(driver, row_block):
    config = {**CONFIG, "row_block_dimension": row_block}
    plan = vesk.plan_blocked_gemm(**config)
    assert same_json(plan.to_dict(), driver.call("plan_blocked_gemm", config=config)["result"])
    # The rows split into ⌈rows / row_block⌉ shards; left blocks are (block row, inner block)
    # and output blocks (block row, column block).
    row_grid = math.ceil(CONFIG["rows"] / row_block)
    assert len(plan["left"]) == row_grid * CONFIG["inner_dimension"] // CONFIG["inner_block_dimension"]
    assert len(plan["output"]) == row_grid * CONFIG["columns"] // CONFIG["block_dimension"]
    assert plan["schedule"]["tile_count"] == CONFIG["tile_count"]


def test_a_config_without_a_field_names_it():
    config = dict(CONFIG)
    del config["data_type"]
    with pytest.raises(TypeError, match='plan_blocked_gemm: args.config: missing field "data_type"'):
        vesk.plan_blocked_gemm(**config)
