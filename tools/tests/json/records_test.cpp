// Round trips of every record through JSON text, the fixed forms of the JSON format, and the
// errors that name the path of a malformed field.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "round_trip.hpp"
#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/json/exchange.hpp"
#include "vesk/json/graph.hpp"
#include "vesk/json/graph_compiler.hpp"
#include "vesk/json/lowering.hpp"
#include "vesk/json/memory.hpp"
#include "vesk/json/parse.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::json {
namespace {

using namespace compiler;

// A schedule holding every phase and allocation variant, an open lifetime end and tiles whose
// decimal order differs from their text order.
Schedule every_variant_schedule() {
  // Twelve tiles let the peak_sram keys 2 and 10 sort one way by number and the other way as text.
  Schedule schedule;
  schedule.tile_count = 12;
  // One layout per sharding used here, Rows and Heads, so both enumerators are written and read
  // back.
  schedule.layouts = {Layout{3, {0, 10}, Sharding::Rows, 16}, Layout{4, {2}, Sharding::Heads, 8}};
  // The exchange phase comes before the compute phase, so the order of phases in a mixed list is
  // part of the round trip.
  schedule.phases = {
      ExchangePhase{{Transfer{0, 10, 3, 64}, Transfer{10, 2, 3, 64}}},
      ComputePhase{7,
                   {KernelCommand{10,
                                  4,
                                  {3, 3},
                                  {6, 1, 0},
                                  SpecializationKey{"copy_u64", {32, 64}, 6, "tail", 16},
                                  {{"label", "copy"}, {"a", "first"}}}}},
  };
  // The allocations cover all three kinds: a Home block with an OPEN_END lifetime, a HomeAlias of
  // tensor 3, and an ExchangeStaging block for phase 0 on tile 10.
  schedule.allocations = {
      Allocation{3, 0, 0x58000, 64, 0, OPEN_END, AllocationKind::home()},
      Allocation{4, 0, 0x58010, 16, 1, 2, AllocationKind::home_alias(3)},
      Allocation{3, 10, 0x50000, 64, 0, 1, AllocationKind::exchange_staging(0)},
  };
  // 0x8040 is 32832, the value the fixed-form test expects under key "10".
  schedule.peak_sram = {{2, 64}, {10, 0x8040}};
  return schedule;
}

// Unwraps a library result the fixture relies on.
template <class T, class E>
T ok(std::expected<T, E> value) {
  // A failed result is recorded as a test failure and does not stop the test at this point.
  EXPECT_TRUE(value.has_value());
  return std::move(*value);
}

TEST(RecordJson, EveryRecordSurvivesARoundTrip) {
  const EncoderConfig config;
  // The graph and schedule come from a real encoder graph and compile with default settings, so
  // the round trip covers records the library actually produces as well as the hand-built variant
  // schedule.
  const Graph graph = ok(encoder_graph(config));
  const CompilerOptions options;
  const Schedule schedule = ok(compile(graph, options));
  const exchange::Topology kelda = exchange::Topology::kelda();
  expect_round_trip(graph);
  expect_round_trip(config);
  expect_round_trip(EncoderWeights::deterministic({2, 4, 2, 3}));
  for (const OpKind& kind : {OpKind::mul(), OpKind::reshape({4, 2})}) {
    expect_round_trip(kind);  // the two kinds the encoder graph does not use
  }
  expect_round_trip(options);
  expect_round_trip(schedule);
  expect_round_trip(every_variant_schedule());
  // The lowered exchanges and tile programs both come from the compiled schedule on the Kelda
  // topology, so their records go through the round trip as well.
  expect_round_trip(ok(schedule.lower_exchanges(kelda)));
  expect_round_trip(ok(schedule.lower_tile_programs(kelda)));
  expect_round_trip(compiler::LoweringOptions{compiler::Packing::Packed});
  expect_round_trip(exchange::EpochFault{exchange::EpochFaultKind::ArrivesAfterWindow, 7, 3, 240});

  expect_round_trip(kelda);
  expect_round_trip(exchange::Topology{{0, 2, 1}});
  // A point-to-point plan of 65 words from tile 0 to tile 1; its sender row also feeds the builder
  // below.
  const exchange::Plan plan = ok(kelda.point_to_point(0, 1, 65));
  expect_round_trip(plan);
  const std::vector<std::uint16_t> receivers{1, 5, 90};
  expect_round_trip(ok(kelda.multicast(0, receivers, 53, 0)));
  exchange::PlanProgramBuilder builder;
  // The builder holds one scheduled row, so its round trip covers state beyond a default-built
  // value.
  ASSERT_TRUE(builder.append_scheduled_row(plan.sender).has_value());
  expect_round_trip(builder);

  // The same pair of regions is passed for both the resident and the transient lists.
  const std::array regions{TorvMemoryRegion::OrdinaryHigh, TorvMemoryRegion::Interleaved};
  MemoryPolicy policy = ok(MemoryPolicy::torv(0x68000, 0xe8000, regions, regions));
  policy.resident_tile_assignment = ResidentTileAssignment::Fixed;
  expect_round_trip(policy);
  expect_round_trip(MemoryConstraint{0x100, 0x400, 16, MemoryPlacement::High});
  // The occupancy of the compiled schedule over the address range 0x58000 to 0x80000 is checked as
  // a record of its own.
  expect_round_trip(policy.occupied_all(schedule, 0x58000, 0x80000));
  expect_round_trip(placement::WindowRequirement{3, {40, 24}});
}

TEST(RecordJson, WritesTheFixedForms) {
  const Json schedule = to_json(every_variant_schedule());
  // OPEN_END is written as the largest 64-bit unsigned integer.
  EXPECT_EQ(schedule["allocations"][0]["live_until"].dump(), "18446744073709551615");
  EXPECT_EQ(schedule["allocations"][1]["kind"].dump(), R"({"kind":"HomeAlias","source":3})");
  EXPECT_EQ(schedule["allocations"][2]["kind"].dump(), R"({"kind":"ExchangeStaging","phase":0})");
  // Peak keys are decimal strings in numeric order, so "2" comes before "10" even though "10"
  // sorts first as text.
  EXPECT_EQ(schedule["peak_sram"].dump(), R"({"2":64,"10":32832})");
  EXPECT_EQ(schedule["phases"][1]["kind"], "Compute");
  // Metadata was built with "label" before "a" but is written with its keys in sorted order.
  EXPECT_EQ(schedule["phases"][1]["commands"][0]["metadata"].dump(),
            R"({"a":"first","label":"copy"})");
  EXPECT_EQ(schedule["layouts"][0]["sharding"], "Rows");

  EXPECT_EQ(to_json(OpKind::layer_norm(1e-5F)).dump(), R"({"kind":"LayerNorm","epsilon":1e-05})");
  EXPECT_EQ(to_json(OpKind::transpose({1, 0})).dump(),
            R"({"kind":"Transpose","permutation":[1,0]})");
  EXPECT_EQ(to_json(OpKind::matmul()).dump(), R"({"kind":"MatMul"})");
  // A float is written in the shortest form that reads back to the same float, not as its widened
  // double value.
  EXPECT_EQ(to_json(0.1F).dump(), "0.1");
  // NaN and both infinities have no JSON number, so they are written as null; reading null back as
  // a float fails, as the next check shows.
  EXPECT_EQ(to_json(std::numeric_limits<float>::quiet_NaN()).dump(), "null");
  EXPECT_EQ(to_json(-std::numeric_limits<float>::infinity()).dump(), "null");
  EXPECT_EQ(from_json<float>(Json(nullptr), "epsilon").error().display(),
            "epsilon: expected a number, found null");
  // The Kelda topology is written as a bare string instead of its tile list.
  EXPECT_EQ(to_json(exchange::Topology::kelda()), "kelda");
  // A contiguous policy writes the same single range, 655360 to 950272, for both resident and
  // transient storage.
  EXPECT_EQ(to_json(MemoryPolicy::contiguous(0xa0000, 0xe8000)).dump(),
            R"({"resident":[{"base":655360,"limit":950272}],"transient":[{"base":655360,)"
            R"("limit":950272}],"resident_tile_assignment":"Balanced"})");
  EXPECT_EQ(to_json(LoweredTileStep{IdleComputeStep{3, 4}}).dump(),
            R"({"kind":"IdleCompute","op":3,"phase":4})");
  const SharedWords row{std::make_shared<const std::vector<std::uint32_t>>(
      std::vector<std::uint32_t>{0x41800003, 0x43A00000})};
  // The words of a shared row are written as plain decimal integers.
  EXPECT_EQ(to_json(LoweredTileStep{ExchangeStep{2, 0, row}}).dump(),
            R"({"kind":"Exchange","phase":2,"epoch":0,"row":[1098907651,1134559232]})");
  const LoweredComputeCommand command{5, 6, 7, {8}, 0x58000, {0x50000}, {1}, {}, {}};
  const std::string compute = to_json(LoweredTileStep{ComputeStep{command}}).dump();
  // Only the leading keys are checked here, so fields after "output" can change without breaking
  // this test.
  EXPECT_TRUE(compute.starts_with(R"({"kind":"Compute","op":5,"phase":6,"output":7,)")) << compute;
  // The first keys of a record come in declaration order.
  EXPECT_EQ(to_json(Transfer{1, 2, 3, 4}).dump(),
            R"({"source_tile":1,"destination_tile":2,"tensor":3,"bytes":4})");
}

TEST(RecordJson, RejectsMalformedFieldsNamingTheirPath) {
  struct Case {
    std::string_view what;
    std::string_view schedule;  // JSON text read as a Schedule under the root "schedule"
    std::string_view error;
  };
  // A valid allocation; each malformed case below edits exactly one fragment of it.
  constexpr std::string_view OK_ALLOCATION =
      R"({"tensor":1,"tile":0,"address":0,"size":4,"live_from":0,"live_until":1,"kind":{"kind":"Home"}})";
  const std::string allocation(OK_ALLOCATION);
  // The first occurrence of `from` is replaced, and the result is wrapped in a schedule whose
  // other fields are all valid, so the only error comes from the edited fragment.
  const auto with_allocation = [&](std::string_view from, std::string_view to) {
    std::string text = allocation;
    text.replace(text.find(from), from.size(), to);
    return R"({"layouts":[],"phases":[],"allocations":[)" + text +
           R"(],"tile_count":1,"peak_sram":{}})";
  };
  const std::string tile_too_wide = with_allocation(R"("tile":0)", R"("tile":70000)");
  const std::string negative_size = with_allocation(R"("size":4)", R"("size":-4)");
  const std::string size_as_text = with_allocation(R"("size":4)", R"("size":"4")");
  const std::string size_fraction = with_allocation(R"("size":4)", R"("size":4.5)");
  const std::string address_too_wide = with_allocation(R"("address":0)", R"("address":4294967296)");
  // The trailing comma is removed with the field so that the text is still valid JSON.
  const std::string missing_tile = with_allocation(R"("tile":0,)", "");
  // The extra "tiles" field sits beside a valid "tile", so the error can only come from the
  // unknown field.
  const std::string extra_field = with_allocation(R"("tile":0,)", R"("tile":0,"tiles":1,)");
  const std::string unknown_kind = with_allocation(R"({"kind":"Home"})", R"({"kind":"Away"})");
  const std::string kind_without_payload =
      with_allocation(R"({"kind":"Home"})", R"({"kind":"HomeAlias"})");
  // Each error names its path from the root: field names joined with dots, array elements as
  // [index], and peak_sram keys as their own segment.
  const Case cases[] = {
      {"tile beyond 16 bits", tile_too_wide,
       "schedule.allocations[0].tile: 70000 is out of range for a 16-bit unsigned integer"},
      {"negative size", negative_size,
       "schedule.allocations[0].size: -4 is out of range for a 32-bit unsigned integer"},
      {"size as text", size_as_text,
       "schedule.allocations[0].size: expected a 32-bit unsigned integer, found a string"},
      {"fractional size", size_fraction,
       "schedule.allocations[0].size: expected a 32-bit unsigned integer, found a fractional "
       "number"},
      {"address beyond 32 bits", address_too_wide,
       "schedule.allocations[0].address: 4294967296 is out of range for a 32-bit unsigned "
       "integer"},
      {"missing field", missing_tile, R"(schedule.allocations[0]: missing field "tile")"},
      {"misspelt field", extra_field, R"(schedule.allocations[0]: unexpected field "tiles")"},
      {"unknown variant", unknown_kind,
       R"(schedule.allocations[0].kind.kind: expected one of Home, HomeAlias, ExchangeStaging, found "Away")"},
      {"variant without its payload", kind_without_payload,
       R"(schedule.allocations[0].kind: missing field "source")"},
      {"tile count beyond 16 bits",
       R"({"layouts":[],"phases":[],"allocations":[],"tile_count":65536,"peak_sram":{}})",
       "schedule.tile_count: 65536 is out of range for a 16-bit unsigned integer"},
      {"peak key not a number",
       R"({"layouts":[],"phases":[],"allocations":[],"tile_count":1,"peak_sram":{"x":1}})",
       R"(schedule.peak_sram.x: key "x" is not a decimal integer)"},
      {"peak key beyond 16 bits",
       R"({"layouts":[],"phases":[],"allocations":[],"tile_count":1,"peak_sram":{"65536":1}})",
       "schedule.peak_sram.65536: 65536 is out of range for a 16-bit unsigned integer"},
      {"phase of unknown kind",
       R"({"layouts":[],"phases":[{"kind":"Idle"}],"allocations":[],"tile_count":1,"peak_sram":{}})",
       R"(schedule.phases[0].kind: expected one of Exchange, Compute, found "Idle")"},
      {"worker count beyond 8 bits",
       R"({"layouts":[],"phases":[{"kind":"Compute","op":0,"commands":[{"tile":0,"output":0,"inputs":[],"arguments":[],"specialization":{"operation":"x","shape":[],"worker_count":256,"role":"body","alignment":16},"metadata":{}}]}],"allocations":[],"tile_count":1,"peak_sram":{}})",
       "schedule.phases[0].commands[0].specialization.worker_count: 256 is out of range for an "
       "8-bit unsigned integer"},
      {"not an object", "[]", "schedule: expected an object, found an array"},
  };
  for (const Case& c : cases) {
    // The root name "schedule" passed here starts every path in the expected errors.
    const auto read = from_json<Schedule>(Json::parse(c.schedule), "schedule");
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error().display(), c.error) << c.what;
  }
}

TEST(ParseDocument, NamesThePathOfANumberOutOfRange) {
  // A number too large for a double is reported with out_of_range set, and with the path through
  // the arrays and objects that hold it.
  EXPECT_EQ(parse_document(R"([1, {"a": [0, 1e400]}])").error(),
            (ParseFailure{true, "[1].a[1]: 1e400 is out of range for a number"}));
  // At the top level, with no path to name, the message reads "the request".
  EXPECT_EQ(parse_document("-1e999").error(),
            (ParseFailure{true, "the request: -1e999 is out of range for a number"}));
  // NaN is not JSON, so the parser reports a syntax error and not a range error.
  const auto syntax = parse_document(R"({"a": NaN})");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_FALSE(syntax.error().out_of_range);
  // Input that parses gives the same value as Json::parse.
  EXPECT_EQ(*parse_document(R"({"b": [1, 2.5e3], "a": null})"),
            Json::parse(R"({"b": [1, 2.5e3], "a": null})"));
}

TEST(RecordJson, FloatsOutsideTheFloatRangeAreRejected) {
  // 1e39 is beyond the largest float (about 3.4e38), although a double can hold it.
  const auto huge = from_json<float>(Json::parse("1e39"), "epsilon");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().display(), "epsilon: 1e+39 is out of range for a 32-bit float");
  // The largest float itself, written in its shortest form, reads back exactly.
  EXPECT_EQ(*from_json<float>(to_json(std::numeric_limits<float>::max())),
            std::numeric_limits<float>::max());
}

}  // namespace
}  // namespace vesk::json
