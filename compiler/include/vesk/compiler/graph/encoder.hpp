// The one workload the graph compiler is exercised on, a transformer encoder layer, in two forms:
// the dataflow graph (`encoder_graph`) and a plain row-major single-precision evaluator
// (`encoder_reference`) whose every sum runs in a fixed order, so results repeat to the bit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/graph/graph.hpp"

namespace vesk::compiler {

struct EncoderConfig {
  std::uint64_t sequence = 32;  // token rows
  std::uint64_t hidden = 64;    // model width
  std::uint64_t heads = 4;      // attention heads; must divide `hidden`
  std::uint64_t feed_forward = 256;

  bool operator==(const EncoderConfig&) const = default;
};

// Row-major weights: wq, wk, wv, wo are hidden x hidden, w1 hidden x feed_forward, w2
// feed_forward x hidden.
struct EncoderWeights {
  std::vector<float> wq;
  std::vector<float> wk;
  std::vector<float> wv;
  std::vector<float> wo;
  std::vector<float> w1;
  std::vector<float> w2;

  // Repeatable weights: element i of a rows x columns matrix with salt s is
  // (((17 i + 31 s) mod 101) - 50) / sqrt(50 rows).
  static EncoderWeights deterministic(const EncoderConfig& config);

  bool operator==(const EncoderWeights&) const = default;
};

// The 22-tensor, 15-operation encoder graph: single-head, unscaled attention over the full width.
Result<Graph> encoder_graph(const EncoderConfig& config);

// One encoder layer on `input` (sequence x hidden): multi-head attention scaled by
// 1/sqrt(head size), two residual adds, two layer norms and a GeLU feed-forward block.
Result<std::vector<float>> encoder_reference(const EncoderConfig& config,
                                             std::span<const float> input,
                                             const EncoderWeights& weights);

namespace reference {

// left (rows x inner) times right (inner x columns); each sum runs over k ascending.
Result<std::vector<float>> matmul(std::span<const float> left, std::span<const float> right,
                                  std::uint64_t rows, std::uint64_t inner, std::uint64_t columns);

// Normalises each row of `columns` values to zero mean and unit variance (no gain or bias).
Result<std::vector<float>> layer_norm(std::span<const float> input, std::uint64_t rows,
                                      std::uint64_t columns, float epsilon);

// Normalises each row of `values` in place into a softmax distribution.
Result<void> softmax_rows(std::span<float> values, std::uint64_t rows, std::uint64_t columns);

// The tanh approximation (0.5 x)(1 + tanh(0.7978846 (x + 0.044715 x^3))).
float gelu(float value);

}  // namespace reference
}  // namespace vesk::compiler
