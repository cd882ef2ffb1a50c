"""Handles keep a schedule (or a plan holding one) as the library's value: their plain form is
what the call table answers, the typed planners give the same schedules as the same calls through
`vesk.call`, and a planner takes over a handle only when nothing else needs it."""

import pickle

import pytest

import vesk
from conftest import same_json

ROWS, HIDDEN, COLUMNS, TILES, SHARD_ROWS = 16, 64, 128, 8, 4
DATA_BASE, DATA_LIMIT = 0x58000, 0xE8000
NORM = {"data_base": DATA_BASE, "data_limit": DATA_LIMIT, "epsilon_bits": 0x30800000}
GEMM = {"rows": ROWS, "inner_dimension": HIDDEN, "columns": COLUMNS, "block_dimension": 64,
        "inner_block_dimension": 64, "row_block_dimension": 16, "tile_count": TILES,
        "data_base": DATA_BASE, "data_limit": DATA_LIMIT, "data_type": {"kind": "F16"}}
ATTENTION = {"batch_size": 1, "query_sequence_length": 0, "sequence_length": ROWS,
             "hidden_size": COLUMNS, "attention_heads": 2, "query_block_rows": 0,
             "key_block_rows": 0, "tile_count": TILES, "data_base": DATA_BASE,
             "data_limit": DATA_LIMIT}
SMALL_GEMM = {**GEMM, "rows": 96, "columns": 128, "row_block_dimension": 24, "tile_count": 16,
              "data_base": 0xA0000}


@pytest.fixture(scope="module")
def policy():
    return vesk.call("MemoryPolicy::torv", ordinary_low_base=DATA_BASE, data_limit=DATA_LIMIT,
                     resident_order=["OrdinaryHigh", "OrdinaryLow"],
                     transient_order=["OrdinaryLow", "OrdinaryHigh"])


@pytest.fixture(scope="module")
def start(policy):
    """Four row shards of a 16 x 64 activation on tiles 0..3, and the schedule that holds them."""
    base = policy["transient"][0]["base"]
    shards = [{"tile": i, "row_start": i * SHARD_ROWS, "rows": SHARD_ROWS, "columns": HIDDEN,
               "tensor": i, "address": base} for i in range(ROWS // SHARD_ROWS)]
    schedule = {"layouts": [], "phases": [], "tile_count": TILES, "peak_sram": {},
                "allocations": [{"tensor": s["tensor"], "tile": s["tile"], "address": base,
                                 "size": SHARD_ROWS * HIDDEN * 2, "live_from": 0,
                                 "live_until": 2**64 - 1, "kind": {"kind": "Home"}}
                                for s in shards]}
    return schedule, shards


def typed_chain(schedule, x, policy):
    """Layer norm, GEMM, bias, reblocking into row shards, the end of the GEMM output, and
    attention over those shards gathered back into row shards."""
    schedule, normed = vesk.append_affine_layer_norm_f16_with_memory_policy(schedule, x, NORM)
    schedule, gemm = vesk.append_blocked_gemm_f16_with_a16_input_with_memory_policy(
        schedule, normed["output"], GEMM)
    schedule, _ = vesk.append_bias_f16_c16_in_arenas(schedule, gemm["output"], policy["resident"])
    schedule, shards = vesk.append_c16_to_a16_row_shards_reblocked_in_arenas(
        schedule, gemm["output"], COLUMNS, SHARD_ROWS, policy["transient"])
    schedule = vesk.end_tensor_lifetimes(schedule, gemm["output"])
    schedule, plan = vesk.append_flash_attention_from_a16_qkv_in_arenas(
        schedule, shards, shards, shards, ATTENTION, policy["transient"])
    assert isinstance(plan, vesk.FlashAttentionPlan)
    return vesk.append_flash_attention_to_a16_row_shards_in_arenas(
        schedule, plan, policy["transient"])


def plain_chain(schedule, x, policy):
    """The same calls through `vesk.call` on plain values."""
    def step(name, **args):
        nonlocal schedule
        answer = vesk.call(name, schedule=schedule, **args)
        schedule = answer["schedule"]
        return answer["return"]

    normed = step("append_affine_layer_norm_f16_with_memory_policy", input=x, config=NORM)
    gemm = step("append_blocked_gemm_f16_with_a16_input_with_memory_policy",
                input=normed["output"], config=GEMM)
    step("append_bias_f16_c16_in_arenas", output=gemm["output"], arenas=policy["resident"])
    shards = step("append_c16_to_a16_row_shards_reblocked_in_arenas", source=gemm["output"],
                  columns=COLUMNS, row_block_dimension=SHARD_ROWS, arenas=policy["transient"])
    step("end_tensor_lifetimes", tensors=[block["tensor"] for block in gemm["output"]])
    plan = step("attention::append_flash_attention_from_a16_qkv_in_arenas", query=shards,
                key=shards, value=shards, config=ATTENTION, arenas=policy["transient"])
    heads = step("attention::append_flash_attention_to_a16_row_shards_in_arenas", plan=plan,
                 arenas=policy["transient"])
    return schedule, heads


def test_a_typed_chain_gives_the_schedule_of_the_plain_calls(start, policy):
    schedule, x = start
    handle, shards = typed_chain(vesk.Schedule.from_dict(schedule), x, policy)
    plain, plain_shards = plain_chain(schedule, x, policy)
    assert same_json(handle.to_dict(), plain)
    assert shards == plain_shards
    assert handle == vesk.Schedule.from_dict(plain)
    # A plain schedule is taken as well, and the result is sound.
    assert typed_chain(schedule, x, policy)[0] == handle
    assert handle.validate_allocations() is None
    assert handle.check_dataflow() is None


def test_a_plan_round_trips_through_its_plain_form(driver):
    plan = vesk.plan_blocked_gemm(**SMALL_GEMM)
    plain = driver.call("plan_blocked_gemm", config=SMALL_GEMM)["result"]
    assert same_json(plan.to_dict(), plain)
    assert vesk.BlockedGemmPlan.from_dict(plain) == plan
    again = vesk.Schedule.from_dict(plan.schedule.to_dict())
    assert again == plan.schedule
    assert same_json(again.to_dict(), plain["schedule"])
    for restored in (pickle.loads(pickle.dumps(plan)), pickle.loads(pickle.dumps(plan.schedule))):
        assert same_json(restored.to_dict(), plain if restored == plan else plain["schedule"])


def test_fields_read_one_at_a_time_as_in_the_plain_form():
    plan = vesk.plan_blocked_gemm(**SMALL_GEMM)
    plain = vesk.call("plan_blocked_gemm", config=SMALL_GEMM)
    assert plan.keys() == list(plain)
    assert plan.schedule.keys() == list(plain["schedule"])
    for name in plain["schedule"]:
        assert same_json(getattr(plan.schedule, name), plain["schedule"][name])
    assert same_json(plan["left"], plain["left"])
    assert plan["schedule"]["tile_count"] == SMALL_GEMM["tile_count"]
    # A read is a fresh value: changing it changes nothing held.
    plan.schedule.phases.clear()
    assert same_json(plan.schedule.phases, plain["schedule"]["phases"])
    with pytest.raises(KeyError):
        plan["schedule"]["tiles"]
    with pytest.raises(AttributeError):
        plan.schedule.tile_count = 3
    assert repr(plan.schedule) == (f"<vesk.Schedule: 16 tiles, {len(plain['schedule']['phases'])} "
                                   f"phases, {len(plain['schedule']['allocations'])} allocations>")


def test_a_planner_takes_over_only_what_nothing_else_holds(start, policy):
    schedule, x = start
    handle = vesk.Schedule.from_dict(schedule)
    kept = handle.copy()
    extended, _ = vesk.append_affine_layer_norm_f16_with_memory_policy(handle, x, NORM)
    with pytest.raises(ValueError, match="this Schedule was taken over by "
                       "append_affine_layer_norm_f16_with_memory_policy, which returned the "
                       "extended one; pass .copy()"):
        handle.to_dict()
    assert kept == vesk.Schedule.from_dict(schedule)
    assert len(extended.phases) > 0
    # A plan's schedule shares the plan's storage: a planner extends a copy of it.
    plan = vesk.plan_blocked_gemm(**SMALL_GEMM)
    before = plan.to_dict()
    ended = vesk.end_tensor_lifetimes(plan.schedule, plan["output"])
    assert same_json(plan.to_dict(), before)
    assert ended != plan.schedule


def test_vesk_call_and_summary_take_handles(driver):
    plan = vesk.plan_blocked_gemm(**SMALL_GEMM)
    assert vesk.call("Schedule::validate_allocations", schedule=plan.schedule) is None
    assert same_json(vesk.call("Schedule::lower_exchanges", schedule=plan.schedule,
                               topology="kelda"),
                     plan.schedule.lower_exchanges())
    assert vesk.summary(plan) == driver.summary(plan.to_dict())
    assert same_json(vesk.lower(plan.schedule), vesk.lower(plan.schedule.to_dict()))


BAD_CALLS = [
    (lambda s, x: vesk.append_affine_layer_norm_f16_with_memory_policy(
        s, x, {**NORM, "data_base": "0"}),
     TypeError,
     "append_affine_layer_norm_f16_with_memory_policy: args.config.data_base: expected a 32-bit "
     "unsigned integer, found a string"),
    (lambda s, x: vesk.append_blocked_gemm_f16_with_a16_input_with_memory_policy(
        s, x, GEMM, memory=[]),
     TypeError,
     "append_blocked_gemm_f16_with_a16_input_with_memory_policy: args.memory: expected an "
     "object, found an array"),
    (lambda s, x: vesk.end_tensor_lifetimes(s, [4000]), vesk.GraphError,
     "cannot end unknown tensor 4000"),
    (lambda s, x: vesk.append_blocked_gemm_f16_with_a16_input_with_memory_policy(
        s, x, {**GEMM, "row_block_dimension": 8}), vesk.GraphError, "at least 12 rows"),
    (lambda s, x: vesk.Schedule.from_dict({**s.to_dict(), "tile_count": -1}), ValueError,
     "Schedule.from_dict: value.tile_count: -1 is out of range for a 16-bit unsigned integer"),
    (lambda s, x: vesk.Schedule.from_dict({"phases": []}), TypeError,
     'Schedule.from_dict: value: missing field "layouts"'),
]


@pytest.mark.parametrize("run,error_class,problem", BAD_CALLS)
def test_bad_input_raises_the_module_error_classes(start, run, error_class, problem):
    schedule, x = start
    with pytest.raises(error_class, match=problem.replace("(", r"\(").replace(")", r"\)")):
        run(vesk.Schedule.from_dict(schedule), x)


@pytest.mark.parametrize("state,problem", [
    (b"\xc1", "Schedule: the pickled state is not a packed record"),
    (b"\x01", "Schedule: value: expected an object, found an integer"),
])
def test_a_pickled_state_that_is_not_a_schedule_is_refused(state, problem):
    blank = vesk.Schedule.__new__(vesk.Schedule)
    with pytest.raises(ValueError, match=problem):
        blank.__setstate__(state)


# The residual steps, which the chain above does not reach: each answers as its call does.
RESIDUAL_STEPS = [
    (vesk.append_add_affine_layer_norm_f16_with_memory_policy,
     "append_add_affine_layer_norm_f16_with_memory_policy",
     lambda x, normed: dict(residual=x, right=normed, config=NORM)),
    (vesk.append_add_f16_row_shards_in_place, "append_add_f16_row_shards_in_place",
     lambda x, normed: dict(destination=x, source=normed)),
]


@pytest.mark.parametrize("typed,name,arguments", RESIDUAL_STEPS, ids=[s[1] for s in RESIDUAL_STEPS])
def test_a_residual_step_answers_as_its_call(start, typed, name, arguments):
    schedule, x = start
    normed_schedule, normed = vesk.append_affine_layer_norm_f16_with_memory_policy(
        vesk.Schedule.from_dict(schedule), x, NORM)
    args = arguments(x, normed["output"])
    expected = vesk.call(name, schedule=normed_schedule, **args)
    extended, result = typed(normed_schedule.copy(), **args)
    assert same_json(extended.to_dict(), expected["schedule"])
    assert result == expected["return"]
    assert extended.check_dataflow() is None
