// The calls of GEMMs composed into existing schedules against their documented answers, and the
// round trip of the record they return.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "../json/round_trip.hpp"
#include "answer_cases.hpp"
#include "vesk/json/composition.hpp"

namespace vesk::driver {
namespace {

// Builds the JSON of a 12 × 64 block placement at address 655360 (0xa0000) on the given tile. The
// row start is 12 × row and the column start is 64 × column, so block(2, 2, 1, 0) starts at row
// 12, column 0. Blocks are told apart only by tensor and tile, never by address.
std::string block(int tensor, int tile, int row, int column) {
  return R"({"tensor":)" + std::to_string(tensor) + R"(,"tile":)" + std::to_string(tile) +
         R"(,"address":655360,"block_row":)" + std::to_string(row) + R"(,"block_column":)" +
         std::to_string(column) + R"(,"row_start":)" + std::to_string(12 * row) +
         R"(,"rows":12,"column_start":)" + std::to_string(64 * column) + R"(,"columns":64})";
}

// The resident 1536-byte home of a 12 × 64 FP16 block at 0xa0000.
std::string home(int tensor, int tile) {
  // The live_until value is the largest 64-bit unsigned number, and live_from is 0.
  return R"({"tensor":)" + std::to_string(tensor) + R"(,"tile":)" + std::to_string(tile) +
         R"(,"address":655360,"size":1536,"live_from":0,"live_until":18446744073709551615,"kind":{"kind":"Home"}})";
}

// Wraps allocations and phases, given as raw comma-joined JSON text, into a Schedule with no
// layouts and an empty peak_sram. When no phases are given the phases array is empty.
std::string schedule(int tiles, std::string_view allocations, std::string_view phases = "") {
  return R"({"layouts":[],"phases":[)" + std::string(phases) + R"(],"allocations":[)" +
         std::string(allocations) + R"(],"tile_count":)" + std::to_string(tiles) +
         R"(,"peak_sram":{}})";
}

// A 12 × 64 × 64 GEMM on 2 tiles with its data range 720896..950272, where only the data type
// changes. F32 drives the A16 calls to their FP16 errors, and F16 lets the last case plan.
std::string config(std::string_view data_type) {
  return R"({"rows":12,"inner_dimension":64,"columns":64,"block_dimension":64,"inner_block_dimension":64,)"
         R"("row_block_dimension":12,"tile_count":2,"data_base":720896,"data_limit":950272,"data_type":)" +
         std::string(data_type) + R"(,"retain_profile_metadata":false})";
}

// Every request is assembled as text from the helpers above, so the whole JSON must stay well
// formed after each splice.
TEST(CompositionCalls, AnswerEachCallAsDocumented) {
  // Block (r, c) on tile 2r + c, as in the bias check: biases 4 and 5 on tiles 0 and 1 at
  // 0xa0600, each sent to the tile below it.
  const std::string output = "[" + block(0, 0, 0, 0) + "," + block(1, 1, 0, 1) + "," +
                             block(2, 2, 1, 0) + "," + block(3, 3, 1, 1) + "]";
  // Four tiles, with each output block's home on the tile that holds it.
  const std::string outputs_schedule =
      schedule(4, home(0, 0) + "," + home(1, 1) + "," + home(2, 2) + "," + home(3, 3));
  // Each bias row sits at 656896, which is 655360 + 1536, just past its block's home. One row of
  // 64 FP16 values is 128 bytes, the byte count each transfer in the expected Exchange carries.
  const std::string biases =
      R"([{"tensor":4,"tile":0,"address":656896,"block_row":0,"block_column":0,"row_start":0,"rows":1,"column_start":0,"columns":64},)"
      R"({"tensor":5,"tile":1,"address":656896,"block_row":0,"block_column":1,"row_start":0,"rows":1,"column_start":64,"columns":64}])";
  // A single 12 × 64 block on tile 1, used as the A16 block input.
  const std::string source = block(0, 1, 0, 0);
  // A two-tile schedule that holds only that block's home, on tile 1.
  const std::string one_block = schedule(2, home(0, 1));
  // One 12-row × 64-column row shard on tile 0, used as the A16 input of the non-block variants.
  const std::string shard =
      R"([{"tile":0,"row_start":0,"rows":12,"columns":64,"tensor":0,"address":655360}])";
  // A single arena that matches the data range of config.
  const std::string arenas = R"([{"base":720896,"limit":950272}])";
  // The resident and transient sides share the one arena, and resident tiles are assigned as
  // Balanced.
  const std::string policy = R"({"resident":)" + arenas + R"(,"transient":)" + arenas +
                             R"(,"resident_tile_assignment":"Balanced"})";
  const std::string f32 = config(R"({"kind":"F32"})");
  // Expected values are JSON text, so an expected string answer keeps its quotes.
  const std::string fp16_error = R"("A16 composition requires an FP16 GEMM")";
  // The block-input variants answer with their own message, separate from the row-shard variants.
  const std::string block_error = R"("A16 block composition requires an FP16 GEMM")";
  // Each Case holds a request, a JSON pointer into its answer and the JSON expected there, and an
  // empty pointer compares the whole answer. The bias call appears twice so that both its returned
  // rows and the Exchange it puts at phase 0 are checked. With its left tensors [3,3],
  // set_appended_gemm_left_start moves only the Home allocation to live_from 5, and the
  // ExchangeStaging allocation keeps 2..3.
  const Case cases[] = {
      {R"({"call":"append_bias_f16_c16","args":{"schedule":)" + outputs_schedule + R"(,"output":)" +
           output + R"(,"data_base":655360,"data_limit":950272}})",
       "/result/return", biases},
      {R"({"call":"append_bias_f16_c16","args":{"schedule":)" + outputs_schedule + R"(,"output":)" +
           output + R"(,"data_base":655360,"data_limit":950272}})",
       "/result/schedule/phases/0",
       R"({"kind":"Exchange","transfers":[{"source_tile":0,"destination_tile":2,"tensor":4,"bytes":128},{"source_tile":1,"destination_tile":3,"tensor":5,"bytes":128}]})"},
      {R"({"call":"append_bias_f16_c16_in_arenas","args":{"schedule":)" + outputs_schedule +
           R"(,"output":)" + output + R"(,"arenas":[]}})",
       "/error/message",
       R"("C16 bias add requires 16-column-aligned output blocks and aligned SRAM")"},
      {R"({"call":"pack_a16_reblock_count","args":{"copy_rows":64,"columns":256,"input_scale":null}})",
       "", R"({"result":1048640})"},
      // 64 | (-7 & 0x3F) << 10 | (256 / 32) << 16
      {R"({"call":"pack_a16_reblock_count","args":{"copy_rows":64,"columns":256,"input_scale":-7}})",
       "", R"({"result":582720})"},
      {R"({"call":"pack_a16_reblock_count","args":{"copy_rows":1024,"columns":256,"input_scale":null}})",
       "/error/message", R"("row reblocking supports copy counts below 1024")"},
      // Loads per rotation [192, 64, 0, 0], [128, 64, 64, 0], [128, 0, 64, 64], [192, 0, 0, 64].
      {R"({"call":"choose_resident_tile_rotation_in_arenas","args":{"parent":)" +
           schedule(
               4,
               R"({"tensor":0,"tile":0,"address":655360,"size":128,"live_from":0,"live_until":18446744073709551615,"kind":{"kind":"Home"}})") +
           R"(,"child_resident":[{"tensor":1,"tile":0,"address":655360,"block_row":0,"block_column":0,"row_start":0,"rows":1,"column_start":0,"columns":32},)"
           R"({"tensor":2,"tile":1,"address":655360,"block_row":0,"block_column":1,"row_start":0,"rows":1,"column_start":32,"columns":32}],)"
           R"("element_bytes":2,"memory":{"resident":[{"base":655360,"limit":950272}],"transient":[{"base":655360,"limit":950272}],"resident_tile_assignment":"Balanced"}}})",
       "", R"({"result":1})"},
      {R"({"call":"set_appended_gemm_left_start","args":{"allocations":[)" + home(3, 0) +
           R"(,{"tensor":3,"tile":1,"address":327680,"size":16,"live_from":2,"live_until":3,"kind":{"kind":"ExchangeStaging","phase":2}}],"left_tensors":[3,3],"live_from":5}})",
       "/result/allocations",
       R"([{"tensor":3,"tile":0,"address":655360,"size":1536,"live_from":5,"live_until":18446744073709551615,"kind":{"kind":"Home"}},)"
       R"({"tensor":3,"tile":1,"address":327680,"size":16,"live_from":2,"live_until":3,"kind":{"kind":"ExchangeStaging","phase":2}}])"},
      // Left block 0 ends with the plan's 2 phases; output block 1 starts at phase 1.
      {R"({"call":"prepare_appended_gemm_lifetimes","args":{"plan":{"schedule":)" +
           schedule(
               2, home(0, 0) + "," + home(1, 1),
               R"({"kind":"Exchange","transfers":[]},{"kind":"Compute","op":1,"commands":[]})") +
           R"(,"left":[)" + block(0, 0, 0, 0) + R"(],"right":[],"output":[)" + block(1, 1, 0, 0) +
           "]}}}",
       "/result/plan/schedule/allocations",
       R"([{"tensor":0,"tile":0,"address":655360,"size":1536,"live_from":0,"live_until":2,"kind":{"kind":"Home"}},)"
       R"({"tensor":1,"tile":1,"address":655360,"size":1536,"live_from":1,"live_until":18446744073709551615,"kind":{"kind":"Home"}}])"},
      {R"({"call":"plan_appended_blocked_gemm_with_memory_policy","args":{"parent":)" + one_block +
           R"(,"config":)" + config(R"({"kind":"F16"})") +
           R"(,"memory":{"resident":[],"transient":[],"resident_tile_assignment":"Fixed"}}})",
       "/error/message", R"("appended GEMM requires at least one SRAM arena")"},
      {R"({"call":"append_blocked_gemm_f16_with_a16_input","args":{"schedule":)" + one_block +
           R"(,"input":)" + shard + R"(,"config":)" + f32 + "}}",
       "/error/message", fp16_error},
      {R"({"call":"append_blocked_gemm_f16_with_a16_input_in_arenas","args":{"schedule":)" +
           one_block + R"(,"input":)" + shard + R"(,"config":)" + f32 + R"(,"arenas":)" + arenas +
           "}}",
       "/error/message", fp16_error},
      {R"({"call":"append_blocked_gemm_f16_with_a16_input_with_memory_policy","args":{"schedule":)" +
           one_block + R"(,"input":)" + shard + R"(,"config":)" + f32 + R"(,"memory":)" + policy +
           "}}",
       "/error/message", fp16_error},
      {R"({"call":"append_blocked_gemm_f16_with_a16_blocks_in_arenas","args":{"schedule":)" +
           one_block + R"(,"input":[)" + source + R"(],"config":)" + f32 + R"(,"arenas":)" +
           arenas + "}}",
       "/error/message", block_error},
      {R"({"call":"append_blocked_gemm_f16_with_a16_blocks_with_memory_policy","args":{"schedule":)" +
           one_block + R"(,"input":[)" + source + R"(],"config":)" + f32 + R"(,"memory":)" +
           policy + "}}",
       "/error/message", block_error},
      // One exact 12-row block feeds a 12 × 64 × 64 GEMM: one output block of 12 rows.
      {R"({"call":"append_blocked_gemm_f16_with_a16_blocks","args":{"schedule":)" + one_block +
           R"(,"input":[)" + source + R"(],"config":)" + config(R"({"kind":"F16"})") + "}}",
       "/result/return/output/0/rows", "12"},
  };
  // In the rotation case, rotations 1 and 2 both peak at a load of 128, and the expected answer is
  // 1, the lower of the two.
  expect_answers(cases);
}

// Only right and output are set, so every other member of the record keeps its default and must
// also survive the trip.
TEST(CompositionCalls, AppendedGemmSurvivesARoundTrip) {
  // The right block is 64 × 64 at block column 1, so its columns start at 64. The output block is
  // at block row 2, so its rows start at 24, which is 12 × 2.
  const compiler::AppendedBlockedGemm appended{.right = {{.tensor = 7,
                                                          .tile = 1,
                                                          .address = 0xe0000,
                                                          .block_row = 0,
                                                          .block_column = 1,
                                                          .row_start = 0,
                                                          .rows = 64,
                                                          .column_start = 64,
                                                          .columns = 64}},
                                               .output = {{.tensor = 9,
                                                           .tile = 0,
                                                           .address = 0xb0000,
                                                           .block_row = 2,
                                                           .block_column = 0,
                                                           .row_start = 24,
                                                           .rows = 12,
                                                           .column_start = 0,
                                                           .columns = 64}}};
  // Checks that the written field is named output and that it carries row_start as a plain number.
  EXPECT_EQ(json::to_json(appended).at("output").at(0).at("row_start"), 24);
  // The whole record, defaulted members included, must come back equal after passing through JSON.
  json::expect_round_trip(appended);
}

}  // namespace
}  // namespace vesk::driver
