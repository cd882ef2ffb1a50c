// The GEMM calls against their documented answers, and round trips of the GEMM records.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "../json/round_trip.hpp"
#include "answer_cases.hpp"
#include "vesk/compiler/gemm/f8_weight_scales.hpp"
#include "vesk/compiler/gemm/row_block_choice.hpp"
#include "vesk/driver/calls.hpp"
#include "vesk/json/gemm.hpp"

namespace vesk::driver {
namespace {

using compiler::BlockedGemmConfig;
using compiler::BlockedGemmPlan;
using compiler::GemmDataType;
using json::expect_round_trip;

// Splices args unchecked into a request, so args must already be the text of a JSON object.
std::string call(std::string_view name, const std::string& args) {
  return R"({"call":")" + std::string(name) + R"(","args":)" + args + "}";
}

// Two output blocks of 12 × 32 FP8-weight GEMM on 2 tiles, without metadata.
BlockedGemmConfig small_config() {
  // Uses 64 columns in blocks of 32, which gives the two output blocks. With profile metadata off,
  // the plan is written without it, and the round-trip test turns it on.
  return {.rows = 12,
          .inner_dimension = 16,
          .columns = 64,
          .block_dimension = 32,
          .inner_block_dimension = 16,
          .row_block_dimension = 12,
          .tile_count = 2,
          .data_base = 0xa0000,
          .data_limit = 0xe8000,
          .data_type = GemmDataType::f16_f8_weights(-7),
          .retain_profile_metadata = false};
}

TEST(GemmCalls, DataTypeFunctionsAnswerAsDocumented) {
  // Input scale -7 and weight scale 3. The product_scale case answers -4, which is -7 + 3.
  const std::string f8 = R"({"data_type":{"kind":"F8F143","input_scale":-7,"weight_scale":3}})";
  const std::string weights = R"({"data_type":{"kind":"F16F8Weights","scale":-7}})";
  // F8F143 reads 1-byte inputs and writes 2-byte outputs. F16F8Weights answers null for its input
  // scale, while F8F143 answers -7. With initialize and small_rows both false, the kernel answered
  // is the accumulating large-rows one.
  const Case cases[] = {
      {call("GemmDataType::input_element_bytes", f8), "/result", "1"},
      {call("GemmDataType::output_element_bytes", f8), "/result", "2"},
      {call("GemmDataType::element_bytes", R"({"data_type":{"kind":"F32"}})"), "/result", "4"},
      {call("GemmDataType::weight_element_bytes", weights), "/result", "1"},
      {call("GemmDataType::expands_weights", weights), "/result", "true"},
      {call("GemmDataType::weight_scale", weights), "/result", "-7"},
      {call("GemmDataType::input_scale", weights), "/result", "null"},
      {call("GemmDataType::input_scale", f8), "/result", "-7"},
      {call("GemmDataType::product_scale", f8), "/result", "-4"},
      {call(
           "GemmDataType::kernel_operation",
           R"({"data_type":{"kind":"F8F143","input_scale":-7,"weight_scale":3},"initialize":false,"small_rows":false})"),
       "/result", R"("gemm_f8_accumulate_large_rows")"},
  };
  expect_answers(cases);
}

TEST(GemmCalls, RowBlockFunctionsAnswerAsDocumented) {
  // 1458 rows is 27 × 54, so the row-block answers 54 and, under a 35-row cap, 27 both divide the
  // rows exactly.
  const std::string shape =
      R"("rows":1458,"inner_block_dimension":64,"columns":3456,"block_dimension":64,"tile_count":1472,"data_type":{"kind":"F16"})";
  // An F16F8Weights type with scale 0 for the shape-based choices.
  const std::string fp8 = R"({"kind":"F16F8Weights","scale":0})";
  // The candidates for 64 rows, [13,16,22,32,64], are the ceilings of 64 divided by 5, 4, 3, 2 and
  // 1. A 65 × 65 shape has no row block and answers null. Capping the shape-based choice at 13
  // rows gives 13 instead of 19.
  const Case cases[] = {
      {call("choose_gemm_row_block_for", "{" + shape + "}"), "", R"({"result":54})"},
      {call("choose_gemm_row_block_for_max_rows", "{" + shape + R"(,"maximum_rows":35})"), "",
       R"({"result":27})"},
      {call("choose_gemm_row_block_with_inner_jobs",
            "{" + shape + R"(,"inner_work_units":0,"maximum_rows":35})"),
       "", R"({"result":27})"},
      {call("gemm_row_block_candidates_for", "{" + shape + "}"), "/result/0", "13"},
      {call(
           "gemm_row_block_candidates",
           R"({"rows":64,"inner_block_dimension":32,"columns":64,"block_dimension":64,"tile_count":1472})"),
       "", R"({"result":[13,16,22,32,64]})"},
      {call(
           "choose_gemm_row_block",
           R"({"rows":65,"inner_block_dimension":32,"columns":65,"block_dimension":64,"tile_count":1472})"),
       "", R"({"result":null})"},
      {call(
           "gemm_row_block_cost_components",
           R"({"rows":1458,"target_rows":27,"inner_work_units":0,"columns":3456,"block_dimension":64,"tile_count":1472})"),
       "", R"({"result":[54,2,28]})"},
      {call(
           "choose_gemm_row_block_for_shape",
           R"({"rows":729,"inner_dimension":4352,"inner_block_dimension":128,"columns":1152,"block_dimension":64,"tile_count":1472,"data_type":)" +
               fp8 + "}"),
       "", R"({"result":19})"},
      {call(
           "choose_gemm_row_block_for_shape_max_rows",
           R"({"rows":729,"inner_dimension":4352,"inner_block_dimension":128,"columns":1152,"block_dimension":64,"tile_count":1472,"data_type":)" +
               fp8 + R"(,"maximum_rows":13})"),
       "", R"({"result":13})"},
  };
  expect_answers(cases);
}

// Expected answers are the library's own results written through the codec, so the call must
// answer with exactly that encoding.
TEST(GemmCalls, PlanAndTransformsAnswerWithTheChangedPlan) {
  const std::string config = json::to_json(small_config()).dump();
  const auto plan = compiler::plan_blocked_gemm(small_config());
  ASSERT_TRUE(plan);
  const std::string plan_text = json::to_json(*plan).dump();
  // Rotation and remapping change the plan in place, so each one works on its own copy of the
  // plan.
  BlockedGemmPlan rotated = *plan;
  ASSERT_TRUE(compiler::rotate_gemm_plan_tiles(rotated, 1));
  BlockedGemmPlan remapped = *plan;
  ASSERT_TRUE(compiler::remap_gemm_tensors(remapped, 100));
  // The 30-row plan with 10-row blocks fails planning and answers with a Graph error, not a
  // request error. The transforms answer a null return together with the changed plan. A base of
  // the largest 64-bit value makes the tensor IDs overflow.
  const Case cases[] = {
      {call("plan_blocked_gemm", R"({"config":)" + config + "}"), "",
       R"({"result":)" + plan_text + "}"},
      {call(
           "plan_blocked_gemm",
           R"({"config":{"rows":30,"inner_dimension":16,"columns":64,"block_dimension":32,"inner_block_dimension":16,"row_block_dimension":10,"tile_count":2,"data_base":655360,"data_limit":950272,"data_type":{"kind":"F16"},"retain_profile_metadata":true}})"),
       "",
       R"({"error":{"kind":"Graph","message":"blocked GEMM requires at least 12 rows in every balanced row shard","display":"invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard"}})"},
      {call("rotate_gemm_plan_tiles", R"({"plan":)" + plan_text + R"(,"rotation":1})"), "",
       R"({"result":{"return":null,"plan":)" + json::to_json(rotated).dump() + "}}"},
      {call("remap_gemm_tensors", R"({"plan":)" + plan_text + R"(,"base":100})"), "",
       R"({"result":{"return":null,"plan":)" + json::to_json(remapped).dump() + "}}"},
      {call("remap_gemm_tensors", R"({"plan":)" + plan_text + R"(,"base":18446744073709551615})"),
       "/error/message", R"("GEMM tensor ID overflow")"},
  };
  expect_answers(cases);
}

TEST(GemmCalls, ScalePatchAnswersWithTheChangedSchedule) {
  const auto plan = compiler::plan_blocked_gemm(small_config());
  ASSERT_TRUE(plan);
  // The schedule and the right-hand weight blocks are sent as the call's own JSON.
  const std::string schedule = json::to_json(plan->schedule).dump();
  const std::string blocks = json::to_json(plan->right).dump();
  // Phase 1 holds the expansions; -3 is the pattern 253.
  const Case cases[] = {
      {call("set_f8_weight_block_scales",
            R"({"schedule":)" + schedule + R"(,"blocks":)" + blocks + R"(,"scales":[-3,-3]})"),
       "/result/schedule/phases/1/commands/0/arguments", "[512,253]"},
      {call("set_f8_weight_block_scales_in_phases", R"({"schedule":)" + schedule +
                                                        R"(,"phases":[0,2],"blocks":)" + blocks +
                                                        R"(,"scales":[1,2]})"),
       "/result/schedule/phases/1/commands/2/arguments", "[512,2]"},
      {call("set_f8_weight_block_scales_in_phases",
            R"({"schedule":)" + schedule + R"(,"phases":[0,9],"blocks":[],"scales":[]})"),
       "/error/message", R"("FP8 scale patch phase range is outside the schedule")"},
  };
  expect_answers(cases);
  // Giving phases only one value fails while the arguments are decoded, so it becomes a request
  // error with a path and not an error answer.
  const Answer malformed = driver::answer(Json::parse(
      call("set_f8_weight_block_scales_in_phases",
           R"({"schedule":)" + schedule + R"(,"phases":[0],"blocks":[],"scales":[]})")));
  EXPECT_TRUE(malformed.request_error);
  EXPECT_EQ(malformed.problem, "args.phases: expected an array of 2 values, found 1");
}

TEST(GemmRecords, RoundTripThroughJson) {
  // The scales -128 and 127 sit at both ends of the 8-bit signed range.
  for (const GemmDataType& data_type : {GemmDataType::f16(), GemmDataType::f16_f8_weights(-128),
                                        GemmDataType::f8_f143(-7, 127), GemmDataType::f32()}) {
    expect_round_trip(data_type);
  }
  // These pin the exact encoding of each variant: the kind comes first, then its scale fields in
  // order.
  EXPECT_EQ(json::to_json(GemmDataType::f16_f8_weights(-7)).dump(),
            R"({"kind":"F16F8Weights","scale":-7})");
  EXPECT_EQ(json::to_json(GemmDataType::f8_f143(-7, 3)).dump(),
            R"({"kind":"F8F143","input_scale":-7,"weight_scale":3})");
  EXPECT_EQ(json::to_json(GemmDataType::f32()).dump(), R"({"kind":"F32"})");
  expect_round_trip(small_config());
  // The plan is round-tripped with profile metadata retained, so its metadata fields are carried
  // through as well.
  BlockedGemmConfig metadata = small_config();
  metadata.retain_profile_metadata = true;
  const auto plan = compiler::plan_blocked_gemm(metadata);
  ASSERT_TRUE(plan);
  expect_round_trip(*plan);
  // A phase range whose end is the largest 64-bit value must be written and read back without
  // losing any precision.
  expect_round_trip(compiler::PhaseRange{3, 18446744073709551615ULL});
  expect_round_trip(compiler::GemmRowBlockCost{57, 3, 24});

  // 200 fits the JSON number but not the 8-bit scale, so the read fails with the field's path.
  const auto bad = json::from_json<GemmDataType>(
      Json::parse(R"({"kind":"F16F8Weights","scale":200})"), "data_type");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "data_type.scale: 200 is out of range for an 8-bit signed integer");
}

}  // namespace
}  // namespace vesk::driver
