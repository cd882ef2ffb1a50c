// Checks of address-window partitioning: per-tile packing into passes, and rejection of an
// operation that cannot fit even alone.
#include <algorithm>
#include <string>
#include <vector>

#include "vesk/checks/check.hpp"
#include "vesk/compiler/placement/address_window.hpp"

namespace vesk::compiler::placement::tests {

using checks::expect;
using checks::expect_eq;
using checks::expect_err;
using checks::expect_ok;

// The window 4096..4192 holds 96 bytes. Tile 0's two requirements need 40 + 24 + 64 = 128 bytes
// even before alignment, more than the window, so they cannot share a pass. Tile 1's 96-byte
// region fills the window exactly, and its empty requirement fits anywhere, so two passes are
// expected.
VESK_CHECK(window_partitioning_is_per_tile_and_preserves_every_operation) {
  const std::vector<WindowRequirement> requirements = {
      {.tile = 0, .regions = {40, 24}},
      {.tile = 0, .regions = {64}},
      {.tile = 1, .regions = {96}},
      {.tile = 1, .regions = {}},
  };
  const std::vector<WindowPass> passes = expect_ok(
      partition_address_window(requirements, /*tile_count=*/2, /*base=*/4096, /*limit=*/4192,
                               /*alignment=*/16),
      "partition");
  expect_eq(passes.size(), std::size_t{2}, "number of passes");
  // Each pass holds requirement indices. Gathered and sorted, they must be 0..3 once each, so no
  // requirement is dropped or repeated.
  std::vector<std::uint64_t> indices;
  for (const WindowPass& pass : passes) {
    indices.insert(indices.end(), pass.begin(), pass.end());
  }
  std::ranges::sort(indices);
  expect(indices == std::vector<std::uint64_t>{0, 1, 2, 3},
         "every requirement index in exactly one pass");
}

// The window 4096..4160 is 64 bytes, so a single 65-byte region on tile 1 cannot fit even in a
// pass of its own. The error text must name the tile.
VESK_CHECK(oversized_indivisible_operation_is_rejected) {
  const std::vector<WindowRequirement> requirements = {{.tile = 1, .regions = {65}}};
  const CompileError error = expect_err(
      partition_address_window(requirements, /*tile_count=*/2, /*base=*/4096, /*limit=*/4160,
                               /*alignment=*/16),
      "partition of a 65-byte operation into a 64-byte window");
  const std::string text = error.display();
  expect(text.find("tile 1") != std::string::npos,
         fmt::format("the error to name tile 1, found \"{}\"", text));
}

}  // namespace vesk::compiler::placement::tests
