/*
 * Checks pack_reblock_row_pair, which puts its first value in bits 0–9 and its second in bits
 * 10–19 of one word and refuses either value of 1024 or more with one graph error.
 */
#include "vesk/compiler/planning/kernel_arguments.hpp"

#include <gtest/gtest.h>

#include <array>

namespace vesk::compiler {
namespace {

TEST(PackReblockRowPair, PacksTwoTenBitFieldsAndRejectsWiderValues) {
  EXPECT_EQ(pack_reblock_row_pair(12, 5), Result<std::uint32_t>(12U | (5U << 10)));
  // The largest pair, 1023 and 1023, sets all twenty low bits.
  EXPECT_EQ(pack_reblock_row_pair(1023, 1023), Result<std::uint32_t>(0xfffffU));
  const CompileError too_wide =
      CompileError::graph("row reblocking supports per-shard dimensions and offsets below 1024");
  for (const auto& [first, second] :
       std::array<std::pair<std::uint16_t, std::uint16_t>, 3>{{{1024, 0}, {0, 1024}, {65535, 3}}}) {
    EXPECT_EQ(pack_reblock_row_pair(first, second).error(), too_wide) << first << ", " << second;
  }
}

}  // namespace
}  // namespace vesk::compiler
