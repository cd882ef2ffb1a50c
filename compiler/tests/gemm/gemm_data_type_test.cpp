/*
 * Checks that each GemmDataType variant reports the element sizes, scales and kernel names given
 * in the tables, and that equality compares the variant's payload. Every value is built through
 * the static factories, or once directly from a payload struct, and each accessor result is
 * compared with an expected row. No state is shared between tests.
 */
#include "vesk/compiler/gemm/gemm_data_type.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <string>

namespace vesk::compiler {
namespace {

// One expected row: bytes per input, weight and output element, whether weights are expanded, and
// the three scales. A scale the variant lacks is nullopt.
struct ElementCase {
  GemmDataType data_type;
  std::uint32_t input, weight, output;
  bool expands;
  std::int8_t weight_scale;
  std::optional<std::int8_t> input_scale;
  // Wider than the int8 scales. The rows show it is the input scale plus the weight scale: -7 + 3
  // = -4, and -128 + -128 = -256 needs 16 bits.
  std::optional<std::int16_t> product_scale;
};

TEST(GemmDataType, ElementSizesAndScalesFollowTheVariant) {
  // f16 and f32 use 2 and 4 bytes everywhere with weight scale 0. The f8-weights variant shrinks
  // only the weight element and expands it. f8_f143 takes (input scale, weight scale) in that
  // order and has 1-byte operands and 2-byte outputs.
  const std::array cases = {
      ElementCase{GemmDataType::f16(), 2, 2, 2, false, 0, std::nullopt, std::nullopt},
      ElementCase{GemmDataType::f16_f8_weights(-7), 2, 1, 2, true, -7, std::nullopt, std::nullopt},
      ElementCase{GemmDataType::f8_f143(-7, 3), 1, 1, 2, false, 3, -7, -4},
      // The sum is not range-checked here.
      ElementCase{GemmDataType::f8_f143(20, 20), 1, 1, 2, false, 20, 20, 40},
      ElementCase{GemmDataType::f8_f143(-128, -128), 1, 1, 2, false, -128, -128, -256},
      ElementCase{GemmDataType::f32(), 4, 4, 4, false, 0, std::nullopt, std::nullopt},
  };
  for (const ElementCase& c : cases) {
    SCOPED_TRACE(debug_string(c.data_type));
    EXPECT_EQ(c.data_type.input_element_bytes(), c.input);
    EXPECT_EQ(c.data_type.weight_element_bytes(), c.weight);
    EXPECT_EQ(c.data_type.output_element_bytes(), c.output);
    // element_bytes matches the output size in every row.
    EXPECT_EQ(c.data_type.element_bytes(), c.output);
    EXPECT_EQ(c.data_type.expands_weights(), c.expands);
    EXPECT_EQ(c.data_type.weight_scale(), c.weight_scale);
    EXPECT_EQ(c.data_type.input_scale(), c.input_scale);
    EXPECT_EQ(c.data_type.product_scale(), c.product_scale);
  }
}

TEST(GemmDataType, KernelNamesFollowFamilyInitializationAndRowClass) {
  const std::array families = {
      std::pair{GemmDataType::f16(), std::string("f16")},
      std::pair{GemmDataType::f16_f8_weights(1), std::string("f16_f8w")},
      std::pair{GemmDataType::f8_f143(1, 2), std::string("f8")},
      std::pair{GemmDataType::f32(), std::string("f32")},
  };
  // Collecting every name shows that no two (family, initialize, small_rows) triples share one.
  std::set<std::string> names;
  for (const auto& [data_type, family] : families) {
    for (const bool initialize : {true, false}) {
      for (const bool small_rows : {true, false}) {
        const std::string expected = "gemm_" + family + (initialize ? "_init" : "_accumulate") +
                                     (small_rows ? "_small_rows" : "_large_rows");
        EXPECT_EQ(data_type.kernel_operation(initialize, small_rows), expected);
        names.insert(expected);
      }
    }
  }
  // 4 families × 2 × 2 = 16 distinct names.
  EXPECT_EQ(names.size(), 16U);
  // Scales do not enter the name: f8_f143(-7, 3) gets the same name as the f8_f143(1, 2) used in
  // the loop.
  EXPECT_EQ(GemmDataType::f8_f143(-7, 3).kernel_operation(/*initialize=*/false,
                                                          /*small_rows=*/false),
            "gemm_f8_accumulate_large_rows");
}

TEST(GemmDataType, EqualityComparesThePayload) {
  // The factory result equals a value built from the payload struct, so equality looks only at the
  // stored variant.
  EXPECT_EQ(GemmDataType::f16_f8_weights(-7), GemmDataType{GemmDataType::F16F8Weights{-7}});
  EXPECT_NE(GemmDataType::f16_f8_weights(-7), GemmDataType::f16_f8_weights(7));
  // Swapping the two scales gives a different value.
  EXPECT_NE(GemmDataType::f8_f143(1, 2), GemmDataType::f8_f143(2, 1));
  EXPECT_NE(GemmDataType::f16(), GemmDataType::f32());
  // A default-constructed value is the f16 variant.
  EXPECT_EQ(GemmDataType{}, GemmDataType::f16());
}

}  // namespace
}  // namespace vesk::compiler
