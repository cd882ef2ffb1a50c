/*
 * Builds a single pre-norm transformer encoder layer in two forms: as a graph of builder ops, and
 * as a direct float computation used as a reference. The graph normalizes the input, projects it
 * to queries, keys and values, and applies softmax attention and an output projection with a
 * residual. It then applies a second norm, a GELU feed-forward and another residual. The reference
 * follows the same stages but splits attention into heads scaled by the square root of the head
 * size, and checks every operand size up front so its kernels cannot fail afterwards. Weight data
 * comes from a fixed arithmetic pattern.
 */
#include "vesk/compiler/graph/encoder.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::compiler {
namespace {

// Shared by the graph ops and the reference, so both normalize with the same epsilon.
constexpr float LAYER_NORM_EPSILON = 1e-5F;

// A matrix whose element count overflows comes out empty; `encoder_reference` then reports the
// size mismatch instead of reading a wrapped length.
std::vector<float> matrix(std::uint64_t rows, std::uint64_t columns, std::uint64_t salt) {
  // Dividing by sqrt(50 * rows) scales entries by the matrix's row count, the fan-in of a product.
  const float divisor = std::sqrt(50.0F * static_cast<float>(rows));
  std::vector<float> values(checked_mul(rows, columns).value_or(0));
  for (std::uint64_t i = 0; i < values.size(); ++i) {
    // Entries cycle through integers 0 to 100 centred on 50: for salt 1, index 0 gives 31, so the
    // entry is (31 - 50) / divisor; with 2 rows the divisor is 10, giving -1.9.
    const std::uint64_t remainder = (17 * i + 31 * salt) % 101;
    values[i] = (static_cast<float>(remainder) - 50.0F) / divisor;
  }
  return values;
}

// The element count of a rows x columns matrix, or nothing when it overflows.
std::optional<std::uint64_t> area(std::uint64_t rows, std::uint64_t columns) {
  return checked_mul(rows, columns);
}

bool holds(std::span<const float> values, std::uint64_t rows, std::uint64_t columns) {
  const auto count = area(rows, columns);
  // Longer spans pass; only the first rows * columns entries are read.
  return count && values.size() >= *count;
}

bool has_size(const std::vector<float>& values, std::uint64_t rows, std::uint64_t columns) {
  const auto count = area(rows, columns);
  // Weights must match exactly, unlike operand spans.
  return count && values.size() == *count;
}

CompileError operand_size_mismatch() {
  return CompileError::graph("reference operand size mismatch");
}

}  // namespace

EncoderWeights EncoderWeights::deterministic(const EncoderConfig& config) {
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  // Salts 1 to 6 give each weight its own offset into the pattern.
  return EncoderWeights{matrix(h, h, 1), matrix(h, h, 2), matrix(h, h, 3),
                        matrix(h, h, 4), matrix(h, f, 5), matrix(f, h, 6)};
}

Result<Graph> encoder_graph(const EncoderConfig& config) {
  // feed_forward is not checked here.
  if (config.hidden == 0 || config.sequence == 0 || config.heads == 0 ||
      config.hidden % config.heads != 0) {
    return std::unexpected(CompileError::graph("invalid encoder dimensions"));
  }
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  Graph graph;
  const TensorId input = graph.input("input", {s, h});
  const TensorId wq = graph.weight("wq", {h, h});
  const TensorId wk = graph.weight("wk", {h, h});
  const TensorId wv = graph.weight("wv", {h, h});
  const TensorId wo = graph.weight("wo", {h, h});
  const TensorId w1 = graph.weight("w1", {h, f});
  const TensorId w2 = graph.weight("w2", {f, h});

  // Each builder error is returned unchanged.
  auto built = graph.layer_norm("norm1", input, LAYER_NORM_EPSILON);
  VESK_TRY(built);
  const TensorId norm1 = *built;
  Result<TensorId> q = graph.matmul("q", norm1, wq);
  VESK_TRY(q);
  Result<TensorId> k = graph.matmul("k", norm1, wk);
  VESK_TRY(k);
  Result<TensorId> v = graph.matmul("v", norm1, wv);
  VESK_TRY(v);
  // Keys become h x s, so q times the transpose gives an s x s score matrix.
  Result<TensorId> k_transpose = graph.transpose("k_transpose", *k, {1, 0});
  VESK_TRY(k_transpose);
  Result<TensorId> scores = graph.matmul("attention_scores", *q, *k_transpose);
  VESK_TRY(scores);
  // Axis 1 normalizes each row of scores over all key positions.
  Result<TensorId> softmax = graph.softmax("attention_softmax", *scores, 1);
  VESK_TRY(softmax);
  Result<TensorId> context = graph.matmul("attention_context", *softmax, *v);
  VESK_TRY(context);
  Result<TensorId> projection = graph.matmul("attention_projection", *context, wo);
  VESK_TRY(projection);
  // The residual adds the raw input, not its normalized form.
  Result<TensorId> residual = graph.add("attention_residual", input, *projection);
  VESK_TRY(residual);
  Result<TensorId> norm2 = graph.layer_norm("norm2", *residual, LAYER_NORM_EPSILON);
  VESK_TRY(norm2);
  Result<TensorId> up = graph.matmul("ffn_up", *norm2, w1);
  VESK_TRY(up);
  Result<TensorId> activated = graph.gelu("ffn_gelu", *up);
  VESK_TRY(activated);
  Result<TensorId> down = graph.matmul("ffn_down", *activated, w2);
  VESK_TRY(down);
  // The second residual adds the first residual, not norm2.
  Result<TensorId> output = graph.add("ffn_residual", *residual, *down);
  VESK_TRY(output);
  graph.mark_output(*output);
  return graph;
}

namespace reference {

Result<std::vector<float>> matmul(std::span<const float> left, std::span<const float> right,
                                  std::uint64_t rows, std::uint64_t inner, std::uint64_t columns) {
  // Checking area(rows, columns) also keeps the rows * columns allocation below from overflowing;
  // all matrices are row-major.
  if (!holds(left, rows, inner) || !holds(right, inner, columns) || !area(rows, columns)) {
    return std::unexpected(operand_size_mismatch());
  }
  std::vector<float> result(rows * columns);
  for (std::uint64_t row = 0; row < rows; ++row) {
    for (std::uint64_t column = 0; column < columns; ++column) {
      float sum = 0.0F;
      for (std::uint64_t k = 0; k < inner; ++k) {
        sum += left[row * inner + k] * right[k * columns + column];
      }
      result[row * columns + column] = sum;
    }
  }
  return result;
}

Result<std::vector<float>> layer_norm(std::span<const float> input, std::uint64_t rows,
                                      std::uint64_t columns, float epsilon) {
  // A zero width would divide by zero in the mean. The output has input.size() entries, so any
  // entries beyond rows * columns stay 0.
  if (columns == 0 || !holds(input, rows, columns)) {
    return std::unexpected(operand_size_mismatch());
  }
  std::vector<float> output(input.size(), 0.0F);
  const auto width = static_cast<float>(columns);
  for (std::uint64_t row = 0; row < rows; ++row) {
    const std::span<const float> values = input.subspan(row * columns, columns);
    float sum = 0.0F;
    for (float value : values) {
      sum += value;
    }
    const float mean = sum / width;
    float squares = 0.0F;
    for (float value : values) {
      const float centred = value - mean;
      squares += centred * centred;
    }
    const float variance = squares / width;
    // For a constant row the variance is 0, and epsilon keeps the scale finite, about 1 /
    // sqrt(1e-5) ≈ 316.
    const float scale = 1.0F / std::sqrt(variance + epsilon);
    for (std::uint64_t column = 0; column < columns; ++column) {
      output[row * columns + column] = (values[column] - mean) * scale;
    }
  }
  return output;
}

Result<void> softmax_rows(std::span<float> values, std::uint64_t rows, std::uint64_t columns) {
  if (!holds(values, rows, columns)) {
    return std::unexpected(operand_size_mismatch());
  }
  for (std::uint64_t row = 0; row < rows; ++row) {
    const std::span<float> row_values = values.subspan(row * columns, columns);
    // Subtracting the row maximum keeps every exp at or below 1 and, for finite values, makes the
    // largest term exactly 1, so total is at least 1.
    float maximum = -std::numeric_limits<float>::infinity();
    for (float value : row_values) {
      maximum = std::fmax(maximum, value);  // ignores a NaN operand
    }
    float total = 0.0F;
    for (float& value : row_values) {
      value = std::exp(value - maximum);
      total += value;
    }
    for (float& value : row_values) {
      value /= total;
    }
  }
  return {};
}

// The tanh approximation of GELU; 0.7978846 is sqrt(2 / pi), and gelu(0) is 0.
float gelu(float value) {
  constexpr float SQRT_2_OVER_PI = 0.7978846F;
  constexpr float CUBIC = 0.044715F;
  const float cube = value * (value * value);
  return (0.5F * value) * (1.0F + std::tanh(SQRT_2_OVER_PI * (value + CUBIC * cube)));
}

}  // namespace reference

Result<std::vector<float>> encoder_reference(const EncoderConfig& config,
                                             std::span<const float> input,
                                             const EncoderWeights& weights) {
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  const auto input_size = area(s, h);
  // The input size is checked first, so a zero dimension with an empty input gets past this check
  // and fails at the dimension check.
  if (!input_size || input.size() != *input_size) {
    return std::unexpected(CompileError::graph("encoder input size mismatch"));
  }
  if (s == 0 || h == 0 || f == 0 || config.heads == 0 || h % config.heads != 0) {
    return std::unexpected(CompileError::graph("invalid encoder dimensions"));
  }
  // area(s, s) and area(s, f) cover the score and feed-forward buffers, which the weight checks do
  // not.
  if (!has_size(weights.wq, h, h) || !has_size(weights.wk, h, h) || !has_size(weights.wv, h, h) ||
      !has_size(weights.wo, h, h) || !has_size(weights.w1, h, f) || !has_size(weights.w2, f, h) ||
      !area(s, s) || !area(s, f)) {
    return std::unexpected(CompileError::graph("encoder weights size mismatch"));
  }

  // With the sizes checked above, no kernel below can fail.
  const std::vector<float> norm1 = *reference::layer_norm(input, s, h, LAYER_NORM_EPSILON);
  const std::vector<float> q = *reference::matmul(norm1, weights.wq, s, h, h);
  const std::vector<float> k = *reference::matmul(norm1, weights.wk, s, h, h);
  const std::vector<float> v = *reference::matmul(norm1, weights.wv, s, h, h);

  const std::uint64_t head_size = h / config.heads;
  // For h 64 and 4 heads, each head spans 16 columns and its scores are divided by 4.
  const float score_scale = std::sqrt(static_cast<float>(head_size));
  std::vector<float> context(s * h, 0.0F);
  for (std::uint64_t head = 0; head < config.heads; ++head) {
    // Each head reads and writes only columns offset to offset + head_size, so the heads together
    // fill every column of context.
    const std::uint64_t offset = head * head_size;
    std::vector<float> scores(s * s, 0.0F);
    for (std::uint64_t r = 0; r < s; ++r) {
      for (std::uint64_t c = 0; c < s; ++c) {
        float sum = 0.0F;
        for (std::uint64_t i = 0; i < head_size; ++i) {
          // Indexing k by row c forms q times k transposed without building the transpose.
          sum += q[r * h + offset + i] * k[c * h + offset + i];
        }
        scores[r * s + c] = sum / score_scale;
      }
    }
    (void)reference::softmax_rows(scores, s, s);
    for (std::uint64_t r = 0; r < s; ++r) {
      for (std::uint64_t i = 0; i < head_size; ++i) {
        float sum = 0.0F;
        for (std::uint64_t c = 0; c < s; ++c) {
          sum += scores[r * s + c] * v[c * h + offset + i];
        }
        context[r * h + offset + i] = sum;
      }
    }
  }

  const std::vector<float> projected = *reference::matmul(context, weights.wo, s, h, h);
  std::vector<float> residual1(s * h);
  for (std::uint64_t i = 0; i < residual1.size(); ++i) {
    residual1[i] = input[i] + projected[i];
  }
  const std::vector<float> norm2 = *reference::layer_norm(residual1, s, h, LAYER_NORM_EPSILON);
  std::vector<float> up = *reference::matmul(norm2, weights.w1, s, h, f);
  for (float& value : up) {
    value = reference::gelu(value);
  }
  const std::vector<float> down = *reference::matmul(up, weights.w2, s, f, h);
  std::vector<float> result(s * h);
  for (std::uint64_t i = 0; i < result.size(); ++i) {
    result[i] = residual1[i] + down[i];
  }
  return result;
}

}  // namespace vesk::compiler
