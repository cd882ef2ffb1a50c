// The attention calls against their documented answers, and round trips of the attention records
// and of composed schedules through the driver.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "vesk/driver/calls.hpp"
#include "vesk/json/attention.hpp"

namespace vesk::driver {
namespace {

using namespace compiler;
using namespace compiler::attention;

// Runs one request through the driver and returns the whole answer. A request error is recorded as
// a failure, but the answer is still returned, so the caller's own checks also report.
Json call(const std::string& request) {
  const Answer answer = driver::answer(Json::parse(request));
  EXPECT_FALSE(answer.request_error) << answer.problem << "\nin " << request;
  return answer.json;
}

// The answer's value at `pointer`.
Json at(const std::string& request, const std::string& pointer) {
  // value with a JSON pointer yields a null Json when nothing is there instead of throwing, so a
  // missing field shows up as a mismatch against the expected value.
  return call(request).value(Json::json_pointer(pointer), Json());
}

template <class T>
void expect_round_trip(const T& value) {
  // Going through dump and parse, not just the Json value, checks the written form as text,
  // including how numbers survive printing and reading back.
  const std::string text = json::to_json(value).dump();
  const auto back = json::from_json<T>(Json::parse(text));
  ASSERT_TRUE(back.has_value()) << back.error().display() << "\nin " << text;
  // Whole records are compared with the type's operator==, so any field the codec drops or alters
  // fails here.
  EXPECT_EQ(*back, value) << text;
}

// A small configuration that attention::validate accepts (its answer is null), shared by several
// requests below; the copy with query_sequence_length 3 is refused by plan_flash_attention.
constexpr std::string_view SMALL =
    R"({"batch_size":1,"query_sequence_length":0,"sequence_length":8,"hidden_size":16,)"
    R"("attention_heads":1,"query_block_rows":8,"key_block_rows":8,"tile_count":2,)"
    R"("data_base":655360,"data_limit":720896})";
// One row shard on tile 1 of eight rows by sixteen columns of tensor 0; the compose test passes it
// as query, key and value alike.
constexpr std::string_view SHARD =
    R"({"tile":1,"row_start":0,"rows":8,"columns":16,"tensor":0,"address":589824})";

// Only appends the config; each caller closes the request's remaining braces itself, hence the
// trailing "}}" at every use.
std::string with_config(std::string_view head, std::string_view config = SMALL) {
  return std::string(head) + std::string(config);
}

TEST(AttentionCalls, AnswerTheHelpersAsDocumented) {
  struct Case {
    std::string request;
    std::string pointer;
    std::string expected;
  };
  // Worked checks among the cases. 729 items over 57 parts leave 45 over, and part 45 starting at
  // 585 = 45 × 13 with 12 items fits the first 45 parts taking one extra. Zero parts answers null
  // rather than an error. allocate from cursor 655361 aligns up to 655368, the next multiple of 8,
  // and moves the cursor past its 16 bytes to 655384. fresh_tensor hands out 7 and advances next
  // to 8.
  const Case cases[] = {
      {R"({"call":"attention::balanced_partition","args":{"total":729,"parts":57,"index":45}})",
       "/result", "[585,12]"},
      {R"({"call":"attention::balanced_partition","args":{"total":9,"parts":0,"index":0}})",
       "/result", "null"},
      {R"({"call":"attention::matrix_storage_bytes","args":{"storage_rows":96,"padded_dimension":80}})",
       "/result", "15360"},
      {R"({"call":"attention::key_value_block_bytes","args":{"rows":92,"padded_dimension":80}})",
       "/result", "15360"},
      {R"({"call":"attention::attention_scratch_bytes","args":{"query_rows":12,"key_block_columns":16,"padded_head_dimension":80}})",
       "/result", "1920"},
      {R"({"call":"attention::key_block_schedule_cost","args":{"sequence_length":48,"rows":48,"padded_dimension":80}})",
       "/result", "[80,1,48]"},
      {R"({"call":"attention::select_key_block_rows","args":{"sequence_length":48,"maximum_rows":96,"padded_dimension":80}})",
       "/result", "48"},
      {R"({"call":"attention::select_query_block_rows","args":{"sequence_length":128,"head_count":12,"tile_count":1472,"worker_count":6}})",
       "/result", "4"},
      {R"({"call":"attention::allocate","args":{"cursor":655361,"size":16,"alignment":8}})",
       "/result", R"({"return":655368,"cursor":655384})"},
      {R"({"call":"attention::fresh_tensor","args":{"next":7}})", "/result",
       R"({"return":7,"next":8})"},
      {R"({"call":"attention::home","args":{"tensor":3,"tile":2,"address":64,"size":32,"live_from":0,"live_until":5}})",
       "/result",
       R"({"tensor":3,"tile":2,"address":64,"size":32,"live_from":0,"live_until":5,"kind":{"kind":"Home"}})"},
      {with_config(R"({"call":"attention::validate","args":{"config":)") + "}}", "/result", "null"},
      {with_config(
           R"({"call":"attention::plan_flash_attention","args":{"config":)",
           R"({"batch_size":1,"query_sequence_length":3,"sequence_length":8,"hidden_size":16,"attention_heads":1,"query_block_rows":8,"key_block_rows":8,"tile_count":2,"data_base":655360,"data_limit":720896})") +
           "}}",
       "/error/display",
       R"("invalid graph: flash attention requires non-zero dimensions, integral heads, and aligned memory")"},
      {with_config(R"({"call":"attention::plan_flash_attention","args":{"config":)") + "}}",
       "/result/key_block_columns", "16"},
      {with_config(R"({"call":"attention::plan_flash_attention","args":{"config":)") + "}}",
       "/result/tasks/0/scores_address", "524288"},
  };
  // Only the value at each case's pointer is compared, so other parts of the answer may change
  // without failing these cases.
  for (const Case& c : cases) {
    EXPECT_EQ(at(c.request, c.pointer), Json::parse(c.expected)) << c.request;
  }
}

TEST(AttentionCalls, RecordsRoundTrip) {
  const auto plan = plan_flash_attention({1, 12, 40, 64, 2, 6, 16, 8, 0xa0000, 0xe8000});
  ASSERT_TRUE(plan) << plan.error().display();
  expect_round_trip(*plan);
  // Distinct values 1 to 10 make any pair of fields swapped by the codec show up as a mismatch.
  expect_round_trip(FlashAttentionConfig{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  expect_round_trip(rowwise::RowShardPlacement{3, 4, 5, 6, 7, 8});
  // Enum values are written as bare strings naming the enumerator.
  EXPECT_EQ(json::to_json(AttentionPackKind::Value), Json("Value"));
}

// A composition, its plan passed back for the gather, and the gather's schedule: each call's
// changed schedule and returned records read back as the library wrote them.
TEST(AttentionCalls, ComposeAndGatherThroughTheDriver) {
  const std::string shards = "[" + std::string(SHARD) + "]";
  // The input schedule holds only tensor 0, homed on tile 1 at SHARD's address with live_until the
  // largest 64-bit value. The appended tensors are therefore numbered from 1, as checked below.
  const std::string input =
      R"({"layouts":[],"phases":[],"allocations":[{"tensor":0,"tile":1,"address":589824,"size":256,"live_from":0,"live_until":18446744073709551615,"kind":{"kind":"Home"}}],"tile_count":2,"peak_sram":{}})";
  const Json composed =
      call(R"({"call":"attention::append_flash_attention_from_a16_qkv","args":{"schedule":)" +
           input + R"(,"query":)" + shards + R"(,"key":)" + shards + R"(,"value":)" + shards +
           R"(,"config":)" + std::string(SMALL) + "}}");
  ASSERT_TRUE(composed.contains("result")) << composed.dump();
  const Json& plan = composed["result"]["return"];
  const Json& schedule = composed["result"]["schedule"];
  // 3 pack phase pairs, then one key batch and the finalize phase.
  EXPECT_EQ(schedule["phases"].size(), 9U);
  EXPECT_EQ(plan["tasks"][0]["query"], 1);  // renumbered above the input tensor

  const auto read_plan = json::from_json<FlashAttentionPlan>(plan);
  ASSERT_TRUE(read_plan) << read_plan.error().display();
  const auto read_schedule = json::from_json<Schedule>(schedule);
  ASSERT_TRUE(read_schedule) << read_schedule.error().display();
  // A copy so the direct call changes it in place, the same way the driver changes the schedule it
  // answers with.
  Schedule direct = *read_schedule;
  const auto gathered =
      append_flash_attention_to_a16_row_shards(direct, *read_plan, 0xb0000, 0xc0000);
  ASSERT_TRUE(gathered) << gathered.error().display();

  const Json answer =
      call(R"({"call":"attention::append_flash_attention_to_a16_row_shards","args":{"schedule":)" +
           schedule.dump() + R"(,"plan":)" + plan.dump() +
           R"(,"data_base":720896,"data_limit":786432}})");
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  // The returned records and the changed schedule must both equal the direct call's, field for
  // field.
  EXPECT_EQ(answer["result"]["return"], json::to_json(*gathered));
  EXPECT_EQ(answer["result"]["schedule"], json::to_json(direct));
}

TEST(AttentionCalls, InPlaceStepsAnswerTheirChangedArguments) {
  const auto plan = plan_flash_attention({1, 0, 8, 16, 1, 8, 8, 2, 0xa0000, 0xb0000});
  ASSERT_TRUE(plan) << plan.error().display();
  const std::string plan_json = json::to_json(*plan).dump();

  // The direct remap works on a copy, so plan_json still holds the plan as planned for the
  // requests below.
  FlashAttentionPlan remapped = *plan;
  ASSERT_TRUE(remap_attention_tensors(remapped, 5));
  EXPECT_EQ(at(R"({"call":"attention::remap_attention_tensors","args":{"plan":)" + plan_json +
                   R"(,"base":5}})",
               "/result/plan"),
            json::to_json(remapped));

  const std::string parent =
      R"({"layouts":[],"phases":[],"allocations":[],"tile_count":2,"peak_sram":{}})";
  // An empty arena list is refused with an error answer, not a request error, so call records no
  // failure here.
  EXPECT_EQ(at(R"({"call":"attention::relocate_appended_attention","args":{"parent":)" + parent +
                   R"(,"plan":)" + plan_json + R"(,"arenas":[]}})",
               "/error/message"),
            Json("attention relocation requires an SRAM arena"));
  EXPECT_EQ(at(R"({"call":"attention::relocate_appended_attention","args":{"parent":)" + parent +
                   R"(,"plan":)" + plan_json + R"(,"arenas":[{"base":720896,"limit":786432}]}})",
               "/result/plan/tasks/0/scores_address"),
            Json(0x80000));

  // Packing into the empty parent with next_tensor 40 leaves next_tensor at 41, one new tensor.
  // The pack's compute command is found in phase 1 of the changed schedule.
  const Json packed =
      call(R"({"call":"attention::append_attention_pack_phase","args":{"schedule":)" + parent +
           R"(,"next_tensor":40,"source":[)" + std::string(SHARD) + R"(],"plan":)" + plan_json +
           R"(,"kind":"Query"}})");
  EXPECT_EQ(packed["result"]["next_tensor"], 41);
  EXPECT_EQ(packed["result"]["schedule"]["phases"][1]["commands"][0]["specialization"]["operation"],
            "attention_pack_query_f16");
}

}  // namespace
}  // namespace vesk::driver
