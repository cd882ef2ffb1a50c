// The blocked MLP planner's call against a direct call of the library, its error answer, and round
// trips of its configuration and plan through JSON text.
#include <gtest/gtest.h>

#include <string>

#include "vesk/driver/calls.hpp"
#include "vesk/json/mlp.hpp"

namespace vesk::driver {
namespace {

using compiler::GemmDataType;
using compiler::mlp::BlockedMlpConfig;
using compiler::mlp::BlockedMlpPlan;

// Two one-wave F16F8Weights layers of four 13 × 64 blocks on 8 tiles.
constexpr std::string_view CONFIG =
    R"({"batch":26,"width":128,"layers":2,"block_dimension":64,"inner_block_dimension":64,)"
    R"("row_block_dimension":13,"tile_count":8,"data_base":655360,"data_limit":950272,)"
    R"("data_type":{"kind":"F16F8Weights","scale":-7}})";

// The same configuration as CONFIG, where 0xA0000 is 655360 and 0xE8000 is 950272.
const BlockedMlpConfig TWO_LAYERS{
    .batch = 26,
    .width = 128,
    .layers = 2,
    .block_dimension = 64,
    .inner_block_dimension = 64,
    .row_block_dimension = 13,
    .tile_count = 8,
    .data_base = 0xA0000,
    .data_limit = 0xE8000,
    .data_type = GemmDataType::f16_f8_weights(-7),
};

// The config text is spliced in unchecked, so the tests below can send edited text.
Json request(std::string_view config) {
  return Json::parse(R"({"call":"plan_blocked_mlp","args":{"config":)" + std::string(config) +
                     "}}");
}

// The text is compared byte for byte, so the order of the written fields matters.
TEST(MlpCalls, ConfigurationIsWrittenByItsFieldsInOrder) {
  EXPECT_EQ(json::to_json(TWO_LAYERS).dump(), CONFIG);
}

TEST(MlpCalls, PlanAnswersTheLibrarysPlanAndRoundTrips) {
  const auto plan = compiler::mlp::plan_blocked_mlp(TWO_LAYERS);
  ASSERT_TRUE(plan) << plan.error().display();
  const Answer answer = driver::answer(request(CONFIG));
  ASSERT_FALSE(answer.request_error) << answer.problem;
  ASSERT_TRUE(answer.json.contains("result")) << answer.json.dump();
  EXPECT_EQ(answer.json["result"], json::to_json(*plan));
  EXPECT_EQ(answer.json["result"]["weights"].size(), 2U);

  // The answer is dumped and parsed again, so the plan is read back from text and not from the
  // parsed tree.
  const auto back = json::from_json<BlockedMlpPlan>(Json::parse(answer.json["result"].dump()));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, *plan);
  const auto config = json::from_json<BlockedMlpConfig>(Json::parse(CONFIG));
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(*config, TWO_LAYERS);
}

TEST(MlpCalls, FailuresAreAnswersAndMalformedConfigurationsRequestErrors) {
  std::string no_layers(CONFIG);
  // 10 is the length of "layers":2, so only that field is replaced.
  no_layers.replace(no_layers.find(R"("layers":2)"), 10, R"("layers":0)");
  const Answer failed = driver::answer(request(no_layers));
  // A plan that cannot be made comes back as an error answer, not as a request error.
  EXPECT_FALSE(failed.request_error);
  EXPECT_EQ(failed.json,
            Json::parse(R"({"error":{"kind":"Graph",)"
                        R"("message":"blocked MLP requires at least one layer",)"
                        R"("display":"invalid graph: blocked MLP requires at least one layer"}})"));

  std::string wide(CONFIG);
  // 11 is the length of "width":128. The value 65536 is rejected while the config is decoded, and
  // the problem names the path args.config.width.
  wide.replace(wide.find(R"("width":128)"), 11, R"("width":65536)");
  const Answer malformed = driver::answer(request(wide));
  EXPECT_TRUE(malformed.request_error);
  EXPECT_NE(malformed.problem.find("args.config.width"), std::string::npos) << malformed.problem;
}

}  // namespace
}  // namespace vesk::driver
