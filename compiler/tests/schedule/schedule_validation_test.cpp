/*
 * Checks two schedule validators. validate_transfers rejects self copies, empty copies and two
 * sends of one tensor to one tile, and it reports the first failing transfer in list order.
 * Schedule::validate_allocations checks each allocation's tile, address range and alias backing,
 * and then looks for blocks whose bytes and lifetimes overlap on one tile. Cases are tables of
 * inputs and expected display text. A randomized test compares the overlap result with a plain
 * pairwise check over 2000 small schedules.
 */
#include "vesk/compiler/schedule/schedule_validation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vesk::compiler {
namespace {

// Gives the full display text, so expected strings carry the "invalid graph: " or "SRAM allocation
// failed: " prefix; gives nullopt on success.
std::optional<std::string> error_of(const Result<void>& result) {
  if (result) {
    return std::nullopt;
  }
  return result.error().display();
}

TEST(ValidateTransfers, RejectsSelfCopiesEmptyCopiesAndDuplicateDestinations) {
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    std::optional<std::string> error;
  };
  // Transfers read {source tile, destination tile, tensor, bytes}. A duplicate is the same tensor
  // sent to the same destination, whatever the source, while one tensor to two tiles or two
  // tensors to one tile is allowed.
  const std::array cases = {
      Case{"empty list", {}, std::nullopt},
      Case{"one tensor to two tiles, two tensors to one tile",
           {{0, 1, 5, 16}, {0, 2, 5, 16}, {3, 1, 6, 16}},
           std::nullopt},
      Case{"tile 3 to tile 3",
           {{0, 1, 5, 16}, {3, 3, 5, 16}},
           "invalid graph: invalid exchange transfer"},
      Case{"zero bytes", {{0, 1, 5, 0}}, "invalid graph: invalid exchange transfer"},
      Case{"one tensor to one tile from two sources",
           {{0, 1, 5, 16}, {2, 1, 5, 16}},
           "invalid graph: multiple sends target one tensor region in an epoch"},
      // The first failing transfer decides, whatever comes later.
      Case{"duplicate before a self copy",
           {{0, 1, 5, 16}, {0, 1, 5, 16}, {2, 2, 5, 16}},
           "invalid graph: multiple sends target one tensor region in an epoch"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(validate_transfers(c.transfers)), c.error) << c.name;
  }
}

Allocation block(TensorId tensor, TileId tile, std::uint32_t address, std::uint32_t size,
                 std::uint64_t from, std::uint64_t until,
                 AllocationKind kind = AllocationKind::home()) {
  return {tensor, tile, address, size, from, until, kind};
}

// Two tiles by default and no phases, so overlap messages list no kernel uses, as the empty part
// after "Home; " shows.
Schedule schedule_of(std::vector<Allocation> allocations, std::uint16_t tile_count = 2) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  schedule.allocations = std::move(allocations);
  return schedule;
}

// Each case is a list of blocks and the expected error, if any.
struct SweepCase {
  const char* name;
  std::vector<Allocation> allocations;
  std::optional<std::string> error;
};

TEST(ValidateAllocations, ReportsTheFirstLiveOverlap) {
  // The text an open end prints as in the messages below.
  const std::string open = "18446744073709551615";
  // Lifetimes and byte ranges are half-open, so [0, 4) then [4, 8), or 0x100..0x200 beside
  // 0x200..0x300, do not clash. The message names the later-starting block first, whatever its
  // position in the list, and then gives each block's bytes and phases. An inverted lifetime such
  // as [3, 1) counts as empty.
  const std::array cases = {
      // |0x100 t0 [0,4)|  then  |0x100 t1 [4,8)|: one ends where the other starts.
      SweepCase{"back to back in time",
                {block(0, 0, 0x100, 0x100, 0, 4), block(1, 0, 0x100, 0x100, 4, 8)},
                std::nullopt},
      SweepCase{"overlap in time names the later-starting block first",
                {block(0, 0, 0x100, 0x100, 0, 4), block(1, 0, 0x180, 0x100, 3, 8)},
                "SRAM allocation failed: live tensors 1 (Home; ) and 0 (Home; ) overlap on tile "
                "0: 0x180..0x280 at phases 3..8 and 0x100..0x200 at phases 0..4"},
      SweepCase{"later-starting block first in the list",
                {block(1, 0, 0x180, 0x100, 3, 8), block(0, 0, 0x100, 0x100, 0, 4)},
                "SRAM allocation failed: live tensors 1 (Home; ) and 0 (Home; ) overlap on tile "
                "0: 0x180..0x280 at phases 3..8 and 0x100..0x200 at phases 0..4"},
      SweepCase{"same start phase, overlapping bytes",
                {block(0, 0, 0x100, 0x100, 2, 4), block(1, 0, 0x1ff, 0x10, 2, 3)},
                "SRAM allocation failed: live tensors 1 (Home; ) and 0 (Home; ) overlap on tile "
                "0: 0x1ff..0x20f at phases 2..3 and 0x100..0x200 at phases 2..4"},
      SweepCase{"touching bytes",
                {block(0, 0, 0x100, 0x100, 0, 4), block(1, 0, 0x200, 0x100, 0, 4)},
                std::nullopt},
      SweepCase{"same bytes on another tile",
                {block(0, 0, 0x100, 0x100, 0, 4), block(1, 1, 0x100, 0x100, 0, 4)},
                std::nullopt},
      SweepCase{"an open end never releases",
                {block(0, 0, 0x100, 0x100, 0, OPEN_END), block(1, 0, 0x100, 0x10, 1000, 1001)},
                "SRAM allocation failed: live tensors 1 (Home; ) and 0 (Home; ) overlap on tile "
                "0: 0x100..0x110 at phases 1000..1001 and 0x100..0x200 at phases 0.." +
                    open},
      SweepCase{"zero size and empty lifetimes occupy nothing",
                {block(0, 0, 0x100, 0x100, 0, 4), block(1, 0, 0x100, 0, 0, 4),
                 block(2, 0, 0x100, 0x100, 3, 3), block(3, 0, 0x100, 0x100, 3, 1)},
                std::nullopt},
      // Live at phase 1:  [0x000 t0 0x100) [0x200 t1 0x300) [0x400 t2 0x500); t3 starts inside
      // t1, with a free neighbour on either side of it in the active set.
      SweepCase{"overlap with the block below among several",
                {block(0, 0, 0x000, 0x100, 0, 4), block(1, 0, 0x200, 0x100, 0, 4),
                 block(2, 0, 0x400, 0x100, 0, 4), block(3, 0, 0x2f0, 0x100, 1, 2)},
                "SRAM allocation failed: live tensors 3 (Home; ) and 1 (Home; ) overlap on tile "
                "0: 0x2f0..0x3f0 at phases 1..2 and 0x200..0x300 at phases 0..4"},
      SweepCase{"overlap with the block above among several",
                {block(0, 0, 0x000, 0x100, 0, 4), block(1, 0, 0x200, 0x100, 0, 4),
                 block(2, 0, 0x400, 0x100, 0, 4), block(3, 0, 0x300, 0x101, 1, 2)},
                "SRAM allocation failed: live tensors 3 (Home; ) and 2 (Home; ) overlap on tile "
                "0: 0x300..0x401 at phases 1..2 and 0x400..0x500 at phases 0..4"},
      SweepCase{"the gap between live blocks is free",
                {block(0, 0, 0x000, 0x100, 0, 4), block(1, 0, 0x200, 0x100, 0, 4),
                 block(2, 0, 0x400, 0x100, 0, 4), block(3, 0, 0x300, 0x100, 1, 2)},
                std::nullopt},
      SweepCase{"a staging block conflicts like any other",
                {block(0, 0, 0x100, 0x100, 0, OPEN_END),
                 block(1, 0, 0x1f0, 0x20, 5, 6, AllocationKind::exchange_staging(5))},
                "SRAM allocation failed: live tensors 1 (ExchangeStaging { phase: 5 }; ) and 0 "
                "(Home; ) overlap on tile 0: 0x1f0..0x210 at phases 5..6 and 0x100..0x200 at "
                "phases 0.." +
                    open},
      SweepCase{"tile equal to the tile count",
                {block(0, 0, 0x100, 0x100, 0, 4), block(7, 2, 0x100, 0, 0, 0)},
                "SRAM allocation failed: tensor 7 is allocated on tile 2, outside the 2-tile "
                "schedule"},
      SweepCase{"end one past the 32-bit range",
                {block(4, 1, 0xffffff00, 0x101, 0, 0)},
                "SRAM allocation failed: tensor 4 allocation address overflows on tile 1"},
      SweepCase{"end one past the tile SRAM",
                {block(4, 1, 0xe7f00, 0x101, 0, 1)},
                "SRAM allocation failed: tensor 4 on tile 1 ends at 0xe8001, past the tile SRAM's "
                "end at 0xe8000"},
      SweepCase{"end exactly at the end of the tile SRAM",
                {block(4, 1, 0xe7f00, 0x100, 0, 1)},
                std::nullopt},
  };
  // The tile, address and SRAM checks apply even to blocks that occupy nothing. Tensor 7 has size
  // 0 yet fails for tile 2 in a 2-tile schedule, and 0xffffff00 + 0x101 exceeds 32 bits despite an
  // empty lifetime. 0xe7f00 + 0x101 ends at 0xe8001, one past the SRAM end, while size 0x100 ends
  // on it exactly and passes.
  for (const SweepCase& c : cases) {
    const Schedule schedule = schedule_of(c.allocations);
    const Schedule before = schedule;
    EXPECT_EQ(error_of(schedule.validate_allocations()), c.error) << c.name;
    EXPECT_EQ(schedule, before) << c.name;
  }
}

TEST(ValidateAllocations, AliasMustLieInsideHomeStorageOfItsSource) {
  // Source tensor 3 on tile 1: home [0x100, 0x200) over [2, 6); a staging copy of it on tile 1
  // and a home part on tile 0 appear only in the global list.
  const std::vector<Allocation> storage = {
      block(3, 0, 0x400, 0x40, 0, OPEN_END),
      block(3, 1, 0x100, 0x100, 2, 6),
      block(3, 1, 0x800, 0x400, 0, 10, AllocationKind::exchange_staging(1)),
  };
  // Every alias is tensor 9 on tile 1 with source tensor 3, and it must lie inside tensor 3's home
  // storage on tile 1 in both bytes and phases.
  const auto alias = [](std::uint32_t address, std::uint32_t size, std::uint64_t from,
                        std::uint64_t until) {
    return block(9, 1, address, size, from, until, AllocationKind::home_alias(3));
  };
  // The message lists the source's home blocks on the alias's tile as local, and every allocation
  // of the source, on any tile and of any kind, as global.
  const std::string lists =
      "(local: 0x100..0x200@2..6 Home; global: tile0:0x400..0x440@0..18446744073709551615 Home, "
      "tile1:0x100..0x200@2..6 Home, tile1:0x800..0xc00@0..10 ExchangeStaging { phase: 1 })";
  // 0x101 + 0x100 ends one byte past 0x200, and [2, 7) runs one phase past 6. The staging block
  // covers 0x800..0x810 in time yet backs nothing, and a zero-size alias needs no backing at all.
  const std::array cases = {
      SweepCase{"exact cover", {alias(0x100, 0x100, 2, 6)}, std::nullopt},
      SweepCase{"one byte beyond the source",
                {alias(0x101, 0x100, 2, 6)},
                "SRAM allocation failed: tensor 9 alias 0x101..0x201@2..6 on tile 1 is not backed "
                "by source tensor 3 " +
                    lists},
      SweepCase{"one phase longer",
                {alias(0x100, 0x100, 2, 7)},
                "SRAM allocation failed: tensor 9 alias 0x100..0x200@2..7 on tile 1 is not backed "
                "by source tensor 3 " +
                    lists},
      SweepCase{"staging storage backs no alias",
                {alias(0x800, 0x10, 2, 3)},
                "SRAM allocation failed: tensor 9 alias 0x800..0x810@2..3 on tile 1 is not backed "
                "by source tensor 3 " +
                    lists},
      SweepCase{"an empty alias needs no backing", {alias(0x900, 0, 2, 3)}, std::nullopt},
  };
  for (const SweepCase& c : cases) {
    std::vector<Allocation> allocations = storage;
    allocations.insert(allocations.end(), c.allocations.begin(), c.allocations.end());
    EXPECT_EQ(error_of(schedule_of(allocations).validate_allocations()), c.error) << c.name;
  }

  // An alias with no recorded source storage at all prints two empty lists.
  EXPECT_EQ(error_of(schedule_of({alias(0x100, 0x10, 0, 1)}).validate_allocations()),
            "SRAM allocation failed: tensor 9 alias 0x100..0x110@0..1 on tile 1 is not backed by "
            "source tensor 3 (local: ; global: )");
}

TEST(ValidateAllocations, OverlapMessageNamesUpToThreeKernelUsesInPhaseOrder) {
  const auto command = [](TileId tile, TensorId output, std::vector<TensorId> inputs,
                          const char* operation, const char* role) {
    KernelCommand c;
    c.tile = tile;
    c.output = output;
    c.inputs = std::move(inputs);
    c.specialization.operation = operation;
    c.specialization.role = role;
    return c;
  };
  Schedule schedule =
      schedule_of({block(1, 0, 0x100, 0x100, 0, OPEN_END), block(2, 0, 0x100, 0x100, 2, 3)});
  // Tensor 1 is used on tile 0 by copy in phase 0 and by gelu in phase 2, whose two inputs count
  // once, then by add and mul in phase 3. Only the first three appear, as phase:operation:role.
  // Tensor 2 is written by gelu in phase 2 and read by add in phase 3. The phase 1 exchange of
  // tensor 1 is not a kernel use and is not listed.
  schedule.phases = {
      ComputePhase{0, {command(0, 1, {0}, "copy", "body"), command(1, 5, {0}, "copy", "tail")}},
      ExchangePhase{{{0, 1, 1, 16}}},
      // A one-operand kernel names its input twice: still one use.
      ComputePhase{2, {command(0, 2, {1, 1}, "gelu", "body"), command(1, 6, {7}, "add", "tail")}},
      ComputePhase{3, {command(0, 8, {2, 1}, "add", "body"), command(0, 9, {1}, "mul", "tail")}},
  };
  EXPECT_EQ(error_of(schedule.validate_allocations()),
            "SRAM allocation failed: live tensors 2 (Home; 2:gelu:body, 3:add:body) and 1 (Home; "
            "0:copy:body, 2:gelu:body, 3:add:body) overlap on tile 0: 0x100..0x200 at phases "
            "2..3 and 0x100..0x200 at phases 0..18446744073709551615");
}

// Random small schedules on a few tiles: the sweep must agree with the plain pairwise definition
// of a conflict.
TEST(ValidateAllocations, AgreesWithPairwiseConflictsOnRandomSchedules) {
  // Seed 7 makes the rounds repeatable.
  std::mt19937_64 random(7);
  const auto draw = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  int failures = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<Allocation> allocations;
    const std::uint64_t count = draw(1, 12);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t from = draw(0, 6);
      // Up to 12 blocks per round sit on tiles 0 to 2, at 16-byte-aligned addresses up to 0xf0
      // with sizes up to 64. The blocks crowd each other but never reach the SRAM end. One draw in
      // nine gives an open end, and an end below the start makes an empty lifetime.
      const std::uint64_t until = draw(0, 8) == 8 ? OPEN_END : draw(0, 8);
      allocations.push_back(block(i, static_cast<TileId>(draw(0, 2)),
                                  static_cast<std::uint32_t>(draw(0, 15) * 16),
                                  static_cast<std::uint32_t>(draw(0, 4) * 16), from, until));
    }
    bool conflict = false;
    for (std::size_t i = 0; i < allocations.size(); ++i) {
      for (std::size_t j = i + 1; j < allocations.size(); ++j) {
        const Allocation& a = allocations[i];
        const Allocation& b = allocations[j];
        // The definition of a conflict: both blocks occupy storage, share a tile, and overlap as
        // half-open ranges in both phases and bytes.
        conflict = conflict || (a.occupies_storage() && b.occupies_storage() && a.tile == b.tile &&
                                a.live_from < b.live_until && b.live_from < a.live_until &&
                                a.address < b.address + b.size && b.address < a.address + a.size);
      }
    }
    // Three tiles, so every drawn tile is in range and only overlaps can make validation fail.
    const Result<void> result = schedule_of(allocations, 3).validate_allocations();
    EXPECT_EQ(result.has_value(), !conflict) << "round " << round;
    failures += conflict ? 1 : 0;
  }
  // Both outcomes must be well represented for the comparison to mean anything.
  EXPECT_GT(failures, 400);
  EXPECT_LT(failures, 1600);
}

}  // namespace
}  // namespace vesk::compiler
