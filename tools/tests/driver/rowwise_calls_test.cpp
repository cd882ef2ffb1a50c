// The row-wise calls: each request, built from records, against the library's own answer to the
// same arguments read back from the answer's JSON, so the driver and the library must agree field
// for field; and round trips of the row-wise records.
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "vesk/compiler/planning/kernel_arguments.hpp"
#include "vesk/compiler/rowwise/affine_layer_norm.hpp"
#include "vesk/compiler/rowwise/c16_reblocking.hpp"
#include "vesk/compiler/rowwise/residual_add.hpp"
#include "vesk/compiler/rowwise/tensor_lifetimes.hpp"
#include "vesk/driver/calls.hpp"
#include "vesk/json/gemm.hpp"
#include "vesk/json/memory.hpp"
#include "vesk/json/rowwise.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::driver {
namespace {

using namespace compiler;
using namespace compiler::rowwise;
using json::from_json;
using json::to_json;

// The row-wise configs take epsilon as the 32-bit pattern of an FP32 value, so 1e-6f is
// reinterpreted bit for bit, not converted to an integer.
const std::uint32_t EPSILON = std::bit_cast<std::uint32_t>(1e-6f);

// Reads a T back from JSON. A failed read is recorded as a non-fatal failure with the JSON that
// failed, and a default T is returned. The test then continues to the comparison, which fails,
// instead of dereferencing an empty result.
template <class T>
T read(const Json& value) {
  auto back = from_json<T>(value);
  EXPECT_TRUE(back.has_value()) << back.error().display() << "\nin " << value.dump();
  return back.has_value() ? *back : T{};
}

// Goes through the dumped text, not the Json object, so both the writer and the reader are
// exercised. The read-back value must compare equal to the original.
template <class T>
void expect_round_trip(const T& value) {
  const std::string text = to_json(value).dump();
  EXPECT_EQ(read<T>(Json::parse(text)), value) << text;
}

// Wraps the arguments in a {"call", "args"} request. A request_error only flags a request the
// driver cannot read. A library failure still comes back here as an answer that holds "error".
Json call(std::string_view name, Json args) {
  Json request = Json::object();
  request["call"] = std::string(name);
  request["args"] = std::move(args);
  const Answer answer = driver::answer(request);
  EXPECT_FALSE(answer.request_error) << answer.problem << "\nin " << request.dump();
  return answer.json;
}

// The answer of an appending call: its return value (`null` for none) and the schedule after the
// call, which must read back equal to the library's.
void expect_appended(const Json& answer, const Json& expected, const Schedule& schedule) {
  // This ASSERT returns only from this helper, so the calling test keeps running after it.
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  // Calls that return nothing must answer null here, as the lifetime calls below expect.
  EXPECT_EQ(answer["result"]["return"], expected);
  // The schedule is compared after reading it back from the answer, so the driver's schedule JSON
  // must hold everything the library changed.
  EXPECT_EQ(read<Schedule>(answer["result"]["schedule"]), schedule);
}

// The JSON of a library call's value, which must have succeeded.
template <class T>
Json returned(const Result<T>& value) {
  // A failed library call yields a null Json, so the following comparison fails rather than the
  // helper crashing.
  EXPECT_TRUE(value.has_value()) << value.error().display();
  return value ? to_json(*value) : Json();
}

// The shared operands for the calls: left row shards, right operands on the same rows, C16 blocks,
// and a schedule that already holds every one of them.
struct Inputs {
  std::vector<RowShardPlacement> shards;
  std::vector<RowShardPlacement> right;
  std::vector<BlockPlacement> blocks;
  Schedule schedule;
};

// Two shards on tiles 0 and 1 with colocated right operands, and two C16 blocks of the same rows.
Inputs inputs() {
  Inputs in;
  // Each shard lists its tile, first row, row count, columns, tensor and address, in that order.
  // Tile 0 holds rows 0 to 8 as tensor 0, and tile 1 holds rows 8 to 16 as tensor 1, both at
  // 0x90000.
  in.shards = {{0, 0, 8, 64, 0, 0x90000}, {1, 8, 8, 64, 1, 0x90000}};
  // The right operands cover the same rows and tiles as tensors 2 and 3 at 0x91000, as an add
  // needs.
  in.right = {{0, 0, 8, 64, 2, 0x91000}, {1, 8, 8, 64, 3, 0x91000}};
  in.blocks = {{4, 0, 0x92000, 0, 0, 0, 8, 0, 64}, {5, 1, 0x92000, 1, 0, 8, 8, 0, 64}};
  in.schedule.tile_count = 2;
  // Right operands get the same home allocations as the shards, so every operand is already placed
  // before any call appends to the schedule.
  for (const auto& list : {in.shards, in.right}) {
    for (const RowShardPlacement& s : list) {
      // Each allocation is 8 rows × 64 columns × 2 FP16 bytes = 1024 bytes. It lives from phase 0
      // with an open end.
      in.schedule.allocations.push_back(
          {s.tensor, s.tile, s.address, 8 * 64 * 2, 0, OPEN_END, AllocationKind::home()});
    }
  }
  for (const BlockPlacement& b : in.blocks) {
    // Blocks get the same 1024-byte home allocations at their own addresses.
    in.schedule.allocations.push_back(
        {b.tensor, b.tile, b.address, 8 * 64 * 2, 0, OPEN_END, AllocationKind::home()});
  }
  return in;
}

TEST(RowwiseCalls, LayerNormCallsAnswerWhatTheLibraryReturns) {
  const AffineLayerNormConfig config{16, 64, 8, 2, 0xa0000, 0xe8000, EPSILON};
  const Json plan = call("plan_affine_layer_norm_f16", {{"config", to_json(config)}});
  // The library's plan is dereferenced directly, so a refused config would fail here rather than
  // compare.
  EXPECT_EQ(read<AffineLayerNormPlan>(plan["result"]), *plan_affine_layer_norm_f16(config));

  const Inputs in = inputs();
  const AppendAffineLayerNormConfig append{0xa0000, 0xe8000, EPSILON};
  const std::vector<MemoryArena> arenas = {{0xc0000, 0xe8000}};
  const MemoryPolicy policy = MemoryPolicy::contiguous(0xa0000, 0xe8000);
  {
    // The library changes a copy of the schedule. The driver receives the untouched in.schedule
    // and must return a schedule equal to that changed copy.
    Schedule schedule = in.schedule;
    const auto expected = append_affine_layer_norm_f16(schedule, in.shards, append);
    expect_appended(call("append_affine_layer_norm_f16", {{"schedule", to_json(in.schedule)},
                                                          {"input", to_json(in.shards)},
                                                          {"config", to_json(append)}}),
                    returned(expected), schedule);
  }
  {
    Schedule schedule = in.schedule;
    const auto expected =
        append_affine_layer_norm_f16_in_arenas(schedule, in.shards, append, arenas);
    expect_appended(
        call("append_affine_layer_norm_f16_in_arenas", {{"schedule", to_json(in.schedule)},
                                                        {"input", to_json(in.shards)},
                                                        {"config", to_json(append)},
                                                        {"affine_arenas", to_json(arenas)}}),
        returned(expected), schedule);
  }
  {
    Schedule schedule = in.schedule;
    const auto expected =
        append_affine_layer_norm_f16_with_memory_policy(schedule, in.shards, append, policy);
    expect_appended(
        call("append_affine_layer_norm_f16_with_memory_policy", {{"schedule", to_json(in.schedule)},
                                                                 {"input", to_json(in.shards)},
                                                                 {"config", to_json(append)},
                                                                 {"memory", to_json(policy)}}),
        returned(expected), schedule);
  }
  {
    Schedule schedule = in.schedule;
    const auto expected = append_add_affine_layer_norm_f16_with_memory_policy(
        schedule, in.shards, in.right, append, policy);
    expect_appended(call("append_add_affine_layer_norm_f16_with_memory_policy",
                         {{"schedule", to_json(in.schedule)},
                          {"residual", to_json(in.shards)},
                          {"right", to_json(in.right)},
                          {"config", to_json(append)},
                          {"memory", to_json(policy)}}),
                    returned(expected), schedule);
  }
  // A failure is answered as the library's error, without the schedule.
  const Json failed = call(
      "append_affine_layer_norm_f16",
      {{"schedule", to_json(in.schedule)}, {"input", Json::array()}, {"config", to_json(append)}});
  // An empty input list is refused. The answer then holds only the error: its kind, its message,
  // and a display that prefixes the message with "invalid graph: ".
  EXPECT_EQ(
      failed,
      Json::parse(
          R"({"error":{"kind":"Graph","message":"appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon","display":"invalid graph: appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon"}})"));
}

TEST(RowwiseCalls, AddReblockingGeluAndPackingCallsAnswerWhatTheLibraryReturns) {
  const Inputs in = inputs();
  {
    Schedule schedule = in.schedule;
    const auto expected = append_add_f16_row_shards_in_place(schedule, in.shards, in.right);
    expect_appended(call("append_add_f16_row_shards_in_place", {{"schedule", to_json(in.schedule)},
                                                                {"destination", to_json(in.shards)},
                                                                {"source", to_json(in.right)}}),
                    returned(expected), schedule);
  }
  // One arena spans 0xa0000 to 0xe8000, the same range the non-arena GeLU call below is given as
  // its data base and limit.
  const std::vector<MemoryArena> arenas = {{0xa0000, 0xe8000}};
  {
    Schedule schedule = in.schedule;
    const auto expected = append_c16_to_a16_blocks_gelu_f16(schedule, in.blocks, 0xa0000, 0xe8000);
    expect_appended(call("append_c16_to_a16_blocks_gelu_f16", {{"schedule", to_json(in.schedule)},
                                                               {"source", to_json(in.blocks)},
                                                               {"data_base", 0xa0000},
                                                               {"data_limit", 0xe8000}}),
                    returned(expected), schedule);
  }
  {
    Schedule schedule = in.schedule;
    const auto expected = append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, in.blocks, arenas);
    expect_appended(
        call("append_c16_to_a16_blocks_gelu_f16_in_arenas", {{"schedule", to_json(in.schedule)},
                                                             {"source", to_json(in.blocks)},
                                                             {"arenas", to_json(arenas)}}),
        returned(expected), schedule);
  }
  {
    Schedule schedule = in.schedule;
    const auto expected =
        append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, in.blocks, 64, 12, arenas);
    // The reblocked call must succeed for the comparison to mean anything, so a library refusal
    // stops the test with its text.
    ASSERT_TRUE(expected) << expected.error().display();
    expect_appended(call("append_c16_to_a16_row_shards_reblocked_in_arenas",
                         {{"schedule", to_json(in.schedule)},
                          {"source", to_json(in.blocks)},
                          {"columns", 64},
                          {"row_block_dimension", 12},
                          {"arenas", to_json(arenas)}}),
                    returned(expected), schedule);
  }
  // 12 and 5 are packed into one word as 12 | 5 << 10 = 12 + 5120 = 5132. Each value has 10 bits.
  EXPECT_EQ(call("pack_reblock_row_pair", {{"first", 12}, {"second", 5}}),
            Json::parse(R"({"result":5132})"));
  // 1024 needs an eleventh bit, so it is refused with the library's own text.
  EXPECT_EQ(call("pack_reblock_row_pair", {{"first", 1024}, {"second", 0}})["error"]["message"],
            "row reblocking supports per-shard dimensions and offsets below 1024");
}

TEST(RowwiseCalls, LifetimeCallsAnswerTheChangedSchedule) {
  Inputs in = inputs();
  // An exchange phase and then a compute phase give the lifetime calls a schedule with phases to
  // work on.
  in.schedule.phases = {ExchangePhase{}, ComputePhase{1, {}}};
  const std::vector<TensorId> tensors = {0, 4};
  {
    Schedule schedule = in.schedule;
    // Both lifetime calls change the schedule and return no value, so the driver's return field
    // must be null.
    ASSERT_TRUE(end_tensor_lifetimes(schedule, tensors));
    expect_appended(call("end_tensor_lifetimes",
                         {{"schedule", to_json(in.schedule)}, {"tensors", to_json(tensors)}}),
                    nullptr, schedule);
  }
  {
    Schedule schedule = in.schedule;
    ASSERT_TRUE(make_tensors_resident(schedule, tensors));
    expect_appended(call("make_tensors_resident",
                         {{"schedule", to_json(in.schedule)}, {"tensors", to_json(tensors)}}),
                    nullptr, schedule);
  }
  // Tensors 0 and 4 already have allocations in the fixture, so allocation_start 1 is refused with
  // the library's message.
  EXPECT_EQ(
      call("make_tensors_resident_since", {{"schedule", to_json(in.schedule)},
                                           {"allocation_start", 1},
                                           {"tensors", to_json(tensors)}})["error"]["message"],
      "newly appended tensors must not have allocations before allocation_start");
  // Tensor 17 has no allocation in the fixture, so ending it is refused.
  EXPECT_EQ(call("end_tensor_lifetimes", {{"schedule", to_json(in.schedule)},
                                          {"tensors", Json::array({17})}})["error"]["message"],
            "cannot end unknown tensor 17");
}

TEST(RowwiseRecords, RoundTrip) {
  expect_round_trip(RowShardPlacement{3, 12, 11, 1152, 70, 0xa0000});
  expect_round_trip(BlockPlacement{9, 4, 0xb0000, 2, 1, 184, 92, 64, 64});
  expect_round_trip(AffineLayerNormConfig{729, 1152, 12, 1472, 0xa0000, 0xe8000, EPSILON});
  expect_round_trip(AppendAffineLayerNormConfig{0xa0000, 0xe8000, EPSILON});
  // The plan is made from a real config, so the round trip covers a library-built value rather
  // than a hand-written one.
  const auto plan = plan_affine_layer_norm_f16({16, 64, 8, 2, 0xa0000, 0xe8000, EPSILON});
  ASSERT_TRUE(plan);
  expect_round_trip(*plan);
  expect_round_trip(AppendedAffineLayerNorm{plan->affine, plan->output});
  // Fields are written in declaration order, and addresses are plain decimal numbers: 0xa0000
  // appears as 655360.
  EXPECT_EQ(
      to_json(RowShardPlacement{3, 12, 11, 1152, 70, 0xa0000}),
      Json::parse(
          R"({"tile":3,"row_start":12,"rows":11,"columns":1152,"tensor":70,"address":655360})"));
}

}  // namespace
}  // namespace vesk::driver
