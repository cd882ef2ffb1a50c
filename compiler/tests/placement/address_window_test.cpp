/*
 * Checks align_up and partition_address_window, which sorts per-tile region requirements into
 * passes so that, within each pass, every tile's regions fit the window [base, limit) when packed
 * upward from base with each end rounded up to the alignment. Hand-traced cases fix how
 * requirements are deferred and which error text wins. greedy_passes restates the partition as
 * repeated sweeps over the still-pending requirements in 64-bit arithmetic. A seeded random test
 * then requires the real function to match it exactly, in both its passes and its first error.
 */
#include "vesk/compiler/placement/address_window.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vesk::compiler::placement {
namespace {

using Passes = std::vector<WindowPass>;

// Collapses a result to one comparable string, "ok" or the error's full display text, so each
// ErrorTexts case checks a single value.
std::string error_text(const Result<Passes>& result) {
  return result ? std::string("ok") : result.error().display();
}

TEST(AlignUp, RoundsUpToPowersOfTwoWithinThirtyTwoBits) {
  struct Case {
    std::uint32_t value;
    std::uint32_t alignment;
    std::optional<std::uint32_t> expected;
  };
  // 0xfffffff1 would round up to 0x100000000, past 32 bits, so it gives nullopt. Alignments 0 and
  // 24 are not powers of two and are refused outright. A value already on the boundary, including
  // 0, is returned unchanged.
  const std::array cases = {
      Case{0, 16, 0},
      Case{1, 16, 16},
      Case{16, 16, 16},
      Case{17, 1, 17},
      Case{0xfffffff0, 16, 0xfffffff0},
      Case{0xfffffff1, 16, std::nullopt},
      Case{5, 0, std::nullopt},
      Case{5, 24, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(align_up(c.value, c.alignment), c.expected) << c.value << " / " << c.alignment;
  }
}

TEST(PartitionAddressWindow, DefersWhatDoesNotFitAndLetsLaterRequirementsIn) {
  // Window [4096, 4192), alignment 16.
  //   tile 0: [40 -> 4144][24 -> 4176]  index 1 (64 bytes) would end at 4240: next pass
  //   tile 1: [96 -> 4192]              index 3 needs nothing
  const std::vector<WindowRequirement> requirements = {
      {0, {40, 24}}, {0, {64}}, {1, {96}}, {1, {}}};
  // Index 1 is deferred to a second pass of its own, while index 3, with no regions, joins pass 0
  // at tile 1's cursor.
  EXPECT_EQ(partition_address_window(requirements, 2, 4096, 4192, 16), (Passes{{0, 2, 3}, {1}}));

  // A smaller requirement after a deferred one on the same tile still joins the pass.
  const std::vector<WindowRequirement> smaller_later = {{0, {80}}, {0, {32}}, {0, {16}}, {0, {96}}};
  // Trace with limit 4192: 80 ends at 4176, 32 would end at 4208 and is deferred, 16 ends exactly
  // at 4192 and fits, 96 is deferred. Pass 2 starts again from 4096: 32 fits, but 96 would end at
  // 4224. Pass 3 then holds 96 alone.
  EXPECT_EQ(partition_address_window(smaller_later, 1, 4096, 4192, 16), (Passes{{0, 2}, {1}, {3}}));

  // No requirements means no passes, even in a one-byte window with alignment 1.
  EXPECT_EQ(partition_address_window({}, 1, 0, 1, 1), Passes{});
}

TEST(PartitionAddressWindow, ErrorTexts) {
  struct Case {
    const char* name;
    std::vector<WindowRequirement> requirements;
    std::uint16_t tile_count;
    std::uint32_t base;
    std::uint32_t limit;
    std::uint32_t alignment;
    std::string error;
  };
  const std::string invalid =
      "SRAM allocation failed: invalid per-tile address-window requirements";
  // In the second case, pass 0 takes index 0 and defers indices 1 and 2; in pass 1 neither fits
  // even from base, so the error names deferred.front(), index 1 on tile 1.
  const std::array cases = {
      Case{"too large alone",
           {{1, {65}}},
           2,
           4096,
           4160,
           16,
           "SRAM allocation failed: one operation requires more than 64 bytes in tile 1 address "
           "window"},
      Case{"the first requirement that fits nowhere is named",
           {{0, {16}}, {1, {80}}, {0, {80}}},
           2,
           4096,
           4160,
           16,
           "SRAM allocation failed: one operation requires more than 64 bytes in tile 1 address "
           "window"},
      Case{"tile equal to the tile count", {{2, {16}}}, 2, 4096, 4160, 16, invalid},
      Case{"alignment 24", {{0, {16}}}, 2, 4096, 4160, 24, invalid},
      Case{"alignment 0", {{0, {16}}}, 2, 4096, 4160, 0, invalid},
      Case{"no tiles", {}, 0, 4096, 4160, 16, invalid},
      Case{"empty window", {}, 2, 4096, 4096, 16, invalid},
      Case{"region end beyond 32 bits",
           {{0, {0xffffffff}}},
           1,
           4096,
           4160,
           16,
           "SRAM allocation failed: address-window allocation overflow"},
      // Pass 0 meets the overflow of index 1 before it finds that index 0 fits nowhere.
      Case{"overflow before the operation that never fits",
           {{0, {80}}, {0, {0xfffff000}}},
           1,
           4096,
           4160,
           16,
           "SRAM allocation failed: address-window allocation overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(partition_address_window(c.requirements, c.tile_count, c.base, c.limit,
                                                  c.alignment)),
              c.error)
        << c.name;
  }
}

// The partition as repeated greedy passes over the pending list, in 64-bit arithmetic.
Result<Passes> greedy_passes(const std::vector<WindowRequirement>& requirements,
                             std::uint16_t tile_count, std::uint32_t base, std::uint32_t limit,
                             std::uint32_t alignment) {
  // Validation comes before any placement: no tiles, an empty or inverted window, or an alignment
  // that is zero or not a power of two all give the generic invalid-requirements error.
  if (tile_count == 0 || base >= limit || alignment == 0 || (alignment & (alignment - 1)) != 0) {
    return std::unexpected(CompileError::memory("invalid per-tile address-window requirements"));
  }
  // Every tile is checked up front, so an out-of-range tile is reported even when an earlier
  // requirement would overflow.
  for (const WindowRequirement& r : requirements) {
    if (r.tile >= tile_count) {
      return std::unexpected(CompileError::memory("invalid per-tile address-window requirements"));
    }
  }
  // Pending holds requirement indices in input order, and the output passes keep that order.
  WindowPass pending;
  for (std::uint64_t i = 0; i < requirements.size(); ++i) {
    pending.push_back(i);
  }
  Passes passes;
  while (!pending.empty()) {
    // Cursors are rebuilt each pass, so every pass starts each tile at base again.
    std::map<TileId, std::uint64_t> cursor;
    WindowPass selected;
    WindowPass deferred;
    for (std::uint64_t index : pending) {
      const WindowRequirement& r = requirements[index];
      std::uint64_t candidate = cursor.contains(r.tile) ? cursor[r.tile] : base;
      for (std::uint32_t size : r.regions) {
        // Both the raw end and the end rounded up must stay within 32 bits. Either overflow aborts
        // the whole partition, even if an earlier requirement already fits nowhere.
        const std::uint64_t raised = candidate + size + (alignment - 1);
        if (candidate + size > 0xffffffffULL || raised > 0xffffffffULL) {
          return std::unexpected(CompileError::memory("address-window allocation overflow"));
        }
        // Masking rounds the end down to an alignment boundary after adding alignment - 1. For
        // example, 4096 + 40 + 15 = 4151 masks to 4144.
        candidate = raised & ~std::uint64_t{alignment - 1};
      }
      // An end equal to limit still fits. A deferred requirement leaves the cursor where it was,
      // so a smaller requirement later on the same tile can still join the pass. A requirement
      // with no regions always fits.
      if (candidate <= limit) {
        selected.push_back(index);
        cursor[r.tile] = candidate;
      } else {
        deferred.push_back(index);
      }
    }
    // An empty selection means every pending requirement failed even from base. The error reports
    // the window size limit - base and the tile of the first deferred requirement.
    if (selected.empty()) {
      return std::unexpected(CompileError::memory(
          "one operation requires more than " + std::to_string(limit - base) + " bytes in tile " +
          std::to_string(requirements[deferred.front()].tile) + " address window"));
    }
    passes.push_back(selected);
    // Deferred requirements keep their relative order for the next pass.
    pending = deferred;
  }
  return passes;
}

// First fit by pass must reproduce the greedy passes exactly: the passes, and which error comes
// first when several requirements fail.
TEST(PartitionAddressWindow, MatchesRepeatedGreedyPasses) {
  // A fixed seed makes any failing round reproducible from its number.
  std::mt19937_64 random(11);
  const auto draw = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  std::map<std::string, int> outcomes;
  for (int round = 0; round < 4000; ++round) {
    const auto tile_count = static_cast<std::uint16_t>(draw(1, 3));
    // Alignments are drawn from 1 to 32, each a power of two.
    const auto alignment = static_cast<std::uint32_t>(std::uint32_t{1} << draw(0, 5));
    const bool near_top = draw(0, 4) == 0;
    // One round in five puts the window 0x200 bytes below the top of the 32-bit space, so overflow
    // can come from ordinary cursors.
    const auto base = static_cast<std::uint32_t>(near_top ? 0xfffffe00 : 0x1000);
    // Windows are 0x40 to 0x180 bytes. Near the top, the limit reaches at most 0xffffff80, which
    // still fits in 32 bits.
    const auto limit = static_cast<std::uint32_t>(base + draw(0x40, 0x180));
    // A quarter of the rounds may hold regions so large that their end overflows: from any
    // cursor low in the address space, or near the top only from cursors above the window base.
    const std::uint64_t huge_odds = draw(0, 3) == 0 ? 20 : 0;
    const std::uint64_t huge_low = near_top ? 0x180 : 0xffffff00;
    const std::uint64_t huge_high = near_top ? 0x200 : 0xffffffff;
    // Zero to ten requirements with zero to three regions each, so empty inputs and regionless
    // requirements both occur. Tiles are always below tile_count, so the invalid error never
    // arises here.
    std::vector<WindowRequirement> requirements(draw(0, 10));
    for (WindowRequirement& r : requirements) {
      r.tile = static_cast<TileId>(draw(0, tile_count - 1));
      r.regions.resize(draw(0, 3));
      for (std::uint32_t& size : r.regions) {
        // In huge rounds, draw(0, 20) == 0 makes roughly one region in 21 huge.
        const bool huge = huge_odds > 0 && draw(0, huge_odds) == 0;
        size = static_cast<std::uint32_t>(huge ? draw(huge_low, huge_high) : draw(0, 0x50));
      }
    }
    const Result<Passes> expected = greedy_passes(requirements, tile_count, base, limit, alignment);
    const Result<Passes> found =
        partition_address_window(requirements, tile_count, base, limit, alignment);
    // ASSERT stops at the first mismatch so that the reported round is the one to replay.
    ASSERT_EQ(found, expected) << "round " << round;
    // Failures are bucketed by the first eight characters of the bare message: "address-" for
    // overflow and "one oper" for a requirement that fits nowhere.
    ++outcomes[expected ? (expected->size() > 1 ? "passes" : "one pass")
                        : expected.error().message.substr(0, 8)];
  }
  // Every outcome must be well represented for the comparison to mean anything.
  for (const char* outcome : {"passes", "one pass", "address-", "one oper"}) {
    // Each of the four buckets needs more than 200 of the 4000 rounds.
    EXPECT_GT(outcomes[outcome], 200) << outcome;
  }
}

}  // namespace
}  // namespace vesk::compiler::placement
