// The whole-encoder call against a direct call of the library with a JSON round trip, the presets,
// and the reader of a model's config.json on small hand-written files.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>

#include "vesk/driver/calls.hpp"
#include "vesk/driver/encoder.hpp"
#include "vesk/json/model.hpp"

namespace vesk::driver {
namespace {

using compiler::model::EncoderModelConfig;
using compiler::model::EncoderPlan;
using compiler::model::NormPlacement;

// One pre-norm layer of 32 tokens, width 64 in 2 heads, feed-forward 128, on 8 tiles.
constexpr std::string_view CONFIG =
    R"({"batch":1,"sequence":32,"hidden":64,"heads":2,"feed_forward":128,"layers":1,)"
    R"("data_type":{"kind":"F16"},"norm":"PreNorm","layer_norm_epsilon":1e-06,"tile_count":8,)"
    R"("row_shard_rows":null,"gemm_row_block":null,"query_block_rows":null,)"
    R"("key_block_rows":null,"memory":null,"packing":"Specified"})";

// The encoder config is built field by field, and its JSON must equal CONFIG character for
// character. The driver's answer to the same config must then equal the library's own plan, both
// as JSON and after reading it back.
TEST(ModelCalls, PlanEncoderAnswersTheLibrarysPlanAndRoundTrips) {
  EncoderModelConfig config;
  config.sequence = 32;
  config.hidden = 64;
  config.heads = 2;
  config.feed_forward = 128;
  config.layers = 1;
  config.norm = NormPlacement::PreNorm;
  config.layer_norm_epsilon = 1e-6f;
  config.tile_count = 8;
  // Fields this test leaves unset must serialize exactly as CONFIG spells them, such as batch 1,
  // data type F16 and the nulls, and epsilon must print as 1e-06.
  EXPECT_EQ(json::to_json(config).dump(), CONFIG);

  // The direct library call is the reference; if it fails, the test stops here and shows the
  // library's own error text.
  const auto plan = compiler::model::plan_encoder(config);
  ASSERT_TRUE(plan) << plan.error().display();
  // The request puts the CONFIG text in args.config. A request_error would mean the driver could
  // not read the request at all, which is a different outcome from the library refusing it.
  const Answer answer = driver::answer(Json::parse(
      R"({"call":"model::plan_encoder","args":{"config":)" + std::string(CONFIG) + "}}"));
  ASSERT_FALSE(answer.request_error) << answer.problem;
  ASSERT_TRUE(answer.json.contains("result")) << answer.json.dump();
  EXPECT_EQ(answer.json["result"], json::to_json(*plan));
  // The result is dumped to text and parsed again, so the round trip goes through a string rather
  // than reusing the same Json object.
  const auto back = json::from_json<EncoderPlan>(Json::parse(answer.json["result"].dump()));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, *plan);

  // A refusal is an answer of kind Graph.
  const Answer refused = driver::answer(Json::parse(
      R"({"call":"model::plan_encoder","args":{"config":)" +
      std::string(CONFIG).replace(CONFIG.find(R"("heads":2)"), 9, R"("heads":3)") + "}}"));
  // The 9-character text "heads":2 becomes "heads":3, so width 64 is split over 3 heads. The
  // library refuses that, but the request itself is well formed, so request_error must stay false.
  ASSERT_FALSE(refused.request_error) << refused.problem;
  EXPECT_EQ(refused.json["error"]["kind"], "Graph") << refused.json.dump();
}

TEST(ModelCalls, PresetsHoldThePublishedShapes) {
  const auto bert = encoder_preset("bert-base");
  ASSERT_TRUE(bert);
  EXPECT_EQ(std::tuple(bert->layers, bert->hidden, bert->heads, bert->feed_forward, bert->sequence,
                       bert->norm, bert->tile_count),
            std::tuple(12, 768, 12, 3072, 128, NormPlacement::PostNorm, 1472));
  const auto large = encoder_preset("bert-large");
  ASSERT_TRUE(large);
  EXPECT_EQ(
      std::tuple(large->layers, large->hidden, large->heads, large->feed_forward, large->sequence),
      std::tuple(24, 1024, 16, 4096, 384));
  const auto vision = encoder_preset("vit-base-16");
  ASSERT_TRUE(vision);
  EXPECT_EQ(std::tuple(vision->sequence, vision->norm, vision->layer_norm_epsilon),
            std::tuple(197, NormPlacement::PreNorm, 1e-6f));
  // An unknown name is refused with a message that lists every known preset.
  EXPECT_EQ(encoder_preset("bert-huge").error(),
            "unknown preset \"bert-huge\"; known presets: bert-base, bert-large, vit-base-16");
}

// The path is VESK_MODEL_CONFIGS, a directory given at build time, joined with the file name. The
// whole file is read into one string before it is parsed.
Json fixture(std::string_view name) {
  std::ifstream stream(std::string(VESK_MODEL_CONFIGS) + "/" + std::string(name));
  return Json::parse(std::string(std::istreambuf_iterator<char>(stream), {}));
}

// The text encoder's 1e-12 epsilon and PostNorm must come through from the file, alongside its
// sizes.
TEST(ModelCalls, ReadsModelConfigFiles) {
  const auto text = read_model_config(fixture("text_encoder.json"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(std::tuple(text->hidden, text->heads, text->feed_forward, text->layers, text->sequence,
                       text->norm, text->layer_norm_epsilon),
            std::tuple(256, 4, 1024, 4, 128, NormPlacement::PostNorm, 1e-12f));
  // 64 × 64 pixels in 8 × 8 patches: 64 patches and the class token.
  const auto vision = read_model_config(fixture("vision_encoder.json"));
  ASSERT_TRUE(vision) << vision.error();
  EXPECT_EQ(std::tuple(vision->hidden, vision->heads, vision->sequence, vision->norm),
            std::tuple(192, 3, 65, NormPlacement::PreNorm));

  // Each refused fixture is paired with the exact message the reader must give.
  const std::array<std::pair<std::string_view, std::string_view>, 4> refused{{
      {"missing_layers.json", "config.json lacks \"num_hidden_layers\""},
      {"relu_activation.json",
       "config.json \"hidden_act\" is \"relu\": the encoder's feed-forward applies GeLU only"},
      {"uneven_heads.json",
       "config.json \"num_attention_heads\" 5 does not divide \"hidden_size\" 256"},
      {"vision_encoder.json", "config.json \"patch_size\" must be a positive integer"},
  }};
  for (const auto& [file, message] : refused) {
    Json document = fixture(file);
    // vision_encoder.json is accepted above as it is. Changing patch_size to the string "8" makes
    // it a non-integer, which triggers the patch_size message.
    if (file == "vision_encoder.json") document["patch_size"] = "8";
    const auto config = read_model_config(document);
    // The file name is streamed on failure so that a wrongly accepted fixture is named.
    ASSERT_FALSE(config) << file;
    EXPECT_EQ(config.error(), message);
  }
}

}  // namespace
}  // namespace vesk::driver
