// Checks of the graph model, the encoder graph and the reference evaluator.
#include <cmath>
#include <vector>

#include "vesk/checks/check.hpp"
#include "vesk/compiler/graph/encoder.hpp"

namespace vesk::compiler::tests {

using checks::expect;
using checks::expect_eq;
using checks::expect_ok;

// Evaluates the reference twice on the same input and the same deterministic weights. The two
// results must match bit for bit, be finite, and sum to a fixed checksum.
VESK_CHECK(encoder_reference_is_finite_and_repeatable) {
  const EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
  // Sequence 4 times hidden 8 gives 32 inputs. Element i is (i - 9) / 16, so values run from
  // -0.5625 at i = 0 to 1.375 at i = 31.
  std::vector<float> input(32);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = (static_cast<float>(i) - 9.0F) / 16.0F;
  }
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  const std::vector<float> first =
      expect_ok(encoder_reference(config, input, weights), "first evaluation");
  const std::vector<float> second =
      expect_ok(encoder_reference(config, input, weights), "second evaluation");

  expect_eq(first.size(), second.size(), "result length");
  for (std::size_t i = 0; i < first.size(); ++i) {
    // Comparing bit patterns instead of float values also separates -0 from +0.
    expect(std::bit_cast<std::uint32_t>(first[i]) == std::bit_cast<std::uint32_t>(second[i]),
           "bit-identical evaluations");
    expect(std::isfinite(first[i]), "finite values");
  }
  float checksum = 0.0F;
  for (float value : first) {
    checksum += value;
  }
  // Written as the negation of a less-than so that a NaN checksum also fails.
  if (!(std::fabs(checksum - 107.46423F) < 0.0001F)) {
    checks::fail(fmt::format("checksum={}", checksum));
  }
}

}  // namespace vesk::compiler::tests
