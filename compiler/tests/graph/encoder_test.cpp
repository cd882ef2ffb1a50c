/*
 * Checks the encoder graph builder, its deterministic weights, the input checks of the reference
 * encoder and the small reference kernels. encoder_graph turns an EncoderConfig into a Graph or an
 * error. EncoderWeights::deterministic fills weight vectors from the config. encoder_reference
 * takes a config, an input and weights and reports size problems as errors.
 */
#include "vesk/compiler/graph/encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk::compiler {
namespace {

TEST(EncoderGraph, DefaultConfigurationShape) {
  // The default config gives 22 tensors and 15 ops with one [32, 64] output named ffn_residual.
  // Tensor 12 is the [32, 32] attention score matrix.
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->tensors.size(), 22U);
  EXPECT_EQ(graph->ops.size(), 15U);
  ASSERT_EQ(graph->outputs.size(), 1U);
  const Tensor& out = graph->tensors[graph->outputs[0]];
  EXPECT_EQ(out.name, "ffn_residual");
  EXPECT_EQ(out.shape, (std::vector<std::uint64_t>{32, 64}));
  EXPECT_EQ(graph->tensors[12].name, "attention_scores");
  EXPECT_EQ(graph->tensors[12].shape, (std::vector<std::uint64_t>{32, 32}));
  EXPECT_TRUE(graph->validate());
}

TEST(EncoderGraph, DimensionChecks) {
  // A third field of 3 with a second field of 64 is refused, as is a zero first field. Both are
  // caught by the builder itself.
  EXPECT_EQ(encoder_graph({32, 64, 3, 256}).error().display(),
            "invalid graph: invalid encoder dimensions");
  EXPECT_EQ(encoder_graph({0, 64, 4, 256}).error().display(),
            "invalid graph: invalid encoder dimensions");
  // A zero last field passes the builder but leaves a w1 tensor that validate rejects, so that
  // check happens only at validation.
  const auto no_feed_forward = encoder_graph({32, 64, 4, 0});
  ASSERT_TRUE(no_feed_forward);
  EXPECT_EQ(no_feed_forward->validate().error().display(), "invalid graph: invalid tensor w1");
}

TEST(EncoderWeights, FollowTheSaltedFormula) {
  const EncoderWeights w = EncoderWeights::deterministic(EncoderConfig{});
  EXPECT_EQ(w.wq[0], -19.0F / std::sqrt(3200.0F));
  // index 1, salt 6, rows 256: (17 + 186) mod 101 = 1.
  EXPECT_EQ(w.w2[1], (1.0F - 50.0F) / std::sqrt(50.0F * 256.0F));
  // w1 holds 64 × 256 floats for the default config.
  EXPECT_EQ(w.w1.size(), 64U * 256U);
}

TEST(EncoderReference, RejectsBadSizesWithoutReadingThem) {
  // The input is 4 × 8 = 32 values, which matches this config.
  const EncoderConfig config{4, 8, 2, 16};
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  const std::vector<float> input(32, 0.5F);
  const std::vector<float> short_input(31, 0.5F);
  EncoderWeights short_weights = weights;
  short_weights.w2.pop_back();

  struct Case {
    EncoderConfig config;
    // Pointers let rows share the two inputs and weight sets without copying them.
    const std::vector<float>* input;
    const EncoderWeights* weights;
    const char* expected;
  };
  // The {0, 8, 2, 16} row with a short input reports an input size mismatch rather than bad
  // dimensions, so the input size is checked before the dimensions. {4, 8, 2, 32} with weights
  // built for 16 reports a weight size mismatch.
  const Case cases[] = {
      {config, &short_input, &weights, "invalid graph: encoder input size mismatch"},
      {{4, 8, 0, 16}, &input, &weights, "invalid graph: invalid encoder dimensions"},
      {{4, 8, 3, 16}, &input, &weights, "invalid graph: invalid encoder dimensions"},
      {{4, 8, 2, 0}, &input, &weights, "invalid graph: invalid encoder dimensions"},
      {{0, 8, 2, 16}, &short_input, &weights, "invalid graph: encoder input size mismatch"},
      {config, &input, &short_weights, "invalid graph: encoder weights size mismatch"},
      {{4, 8, 2, 32}, &input, &weights, "invalid graph: encoder weights size mismatch"},
  };
  for (const Case& c : cases) {
    const auto result = encoder_reference(c.config, *c.input, *c.weights);
    ASSERT_FALSE(result) << c.expected;
    EXPECT_EQ(result.error().display(), c.expected);
  }
}

TEST(ReferenceKernels, SmallValues) {
  // Equal scores give exactly 0.25 each.
  EXPECT_EQ(reference::gelu(0.0F), 0.0F);
  std::vector<float> row{3.0F, 3.0F, 3.0F, 3.0F};
  ASSERT_TRUE(reference::softmax_rows(row, 1, 4));
  for (float value : row) {
    EXPECT_EQ(value, 0.25F);
  }
  const auto product =
      reference::matmul(std::vector<float>{1, 2, 3, 4}, std::vector<float>{5, 6, 7, 8}, 2, 2, 2);
  ASSERT_TRUE(product);
  EXPECT_EQ(*product, (std::vector<float>{19, 22, 43, 50}));
  // A 3-element left operand cannot be 2 × 2, so matmul fails.
  EXPECT_FALSE(reference::matmul(std::vector<float>{1, 2, 3}, std::vector<float>{1}, 2, 2, 1));
  // A zero size argument makes layer_norm fail.
  EXPECT_FALSE(reference::layer_norm(std::vector<float>{1}, 1, 0, 1e-5F));
}

}  // namespace
}  // namespace vesk::compiler
