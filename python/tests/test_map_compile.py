"""`vesk.map_compile` runs independent compiles over an executor: threads by default, or a local
cluster whose worker processes send the handles back pickled. Results keep the order of the
configs; a failure is the first in that order, or stands in its place when asked for."""

import concurrent.futures

import pytest

import vesk
from conftest import same_json

GEMM = {"rows": 96, "inner_dimension": 128, "columns": 128, "block_dimension": 64,
        "inner_block_dimension": 64, "row_block_dimension": 24, "tile_count": 16,
        "data_base": 0xA0000, "data_limit": 0xE8000, "data_type": {"kind": "F16"}}
# Row blocks of 12, 24 and 48 plan; 8 is refused (fewer than 12 rows per shard).
SWEEP = [{**GEMM, "row_block_dimension": rows} for rows in (48, 12, 8, 24, 7)]


# A lambda, which the cluster's workers receive by value; a function of this test module would be
# looked up by name there, where the module cannot be imported.
plan = lambda config: vesk.plan_blocked_gemm(**config)  # noqa: E731


def expected_in_order(configs):
    return [plan(config).to_dict() for config in configs]


def test_threads_keep_the_order_of_the_configs():
    configs = [c for c in SWEEP if c["row_block_dimension"] >= 12]
    results = vesk.map_compile(plan, configs)
    assert [r.to_dict() for r in results] == expected_in_order(configs)
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        assert vesk.map_compile(plan, iter(configs), pool) == results


def test_a_failure_is_the_first_in_order_or_stands_in_its_place():
    with pytest.raises(vesk.GraphError) as raised:
        vesk.map_compile(plan, SWEEP)
    assert raised.value.__notes__ == ["map_compile: raised by configs[2]"]
    results = vesk.map_compile(plan, SWEEP, return_exceptions=True)
    assert [type(r).__name__ for r in results] == [
        "BlockedGemmPlan", "BlockedGemmPlan", "GraphError", "BlockedGemmPlan", "GraphError"]
    assert results[2].kind == "Graph"
    assert vesk.map_compile(plan, []) == []


# The event loop library under the cluster warns of its own deprecated calls.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_local_cluster_compiles_in_worker_processes():
    import distributed  # Debian's python3-distributed, which scripts/ensure-packages.sh installs

    configs = [c for c in SWEEP if c["row_block_dimension"] >= 12]
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            results = vesk.map_compile(plan, configs, client.get_executor())
            failed = vesk.map_compile(plan, SWEEP[1:3], client.get_executor(),
                                      return_exceptions=True)
    # The handles came back pickled from the workers.
    assert all(isinstance(r, vesk.BlockedGemmPlan) for r in results)
    assert [r.to_dict() for r in results] == expected_in_order(configs)
    assert same_json(failed[0].to_dict(), plan(SWEEP[1]).to_dict())
    assert isinstance(failed[1], vesk.GraphError) and "at least 12 rows" in str(failed[1])
