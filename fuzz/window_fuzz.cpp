// Address-window partitioning of arbitrary per-tile requirements: a list of passes that holds
// every requirement exactly once, or an error; twice the same.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "vesk/compiler/placement/address_window.hpp"
#include "vesk/fuzz/input.hpp"

// Draws a tile count, window base, limit and alignment, then up to 40 requirements of up to four
// regions each from the fuzz input, partitions them twice, and checks that both results compare
// equal and that a successful one covers each requirement index once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::compiler::placement;
  vesk::fuzz::Input input(data, size);
  const std::uint16_t tile_count = input.pick<std::uint16_t>({1, 2, 16}, 0, 1472);
  const std::uint32_t base = input.pick<std::uint32_t>({0x50000, 4096}, 0, 0xffffffff);
  const std::uint32_t limit = input.pick<std::uint32_t>({0x58000, 4192}, 0, 0xffffffff);
  const std::uint32_t alignment = input.pick<std::uint32_t>({16, 32, 8}, 0, 0xffffffff);
  std::vector<WindowRequirement> requirements(input.in<std::size_t>(0, 40));
  for (WindowRequirement& requirement : requirements) {
    // Tiles go up to 1500, past the largest tile count of 1472, so requirements naming tiles
    // outside the window also occur.
    requirement.tile = input.pick<std::uint16_t>({0, 1, 2}, 0, 1500);
    requirement.regions.resize(input.in<std::size_t>(0, 4));
    for (std::uint32_t& region : requirement.regions) {
      region = input.pick<std::uint32_t>({16, 64, 1024, 0x8000}, 0, 0xffffffff);
    }
  }
  const auto passes = partition_address_window(requirements, tile_count, base, limit, alignment);
  vesk::fuzz::require(
      passes == partition_address_window(requirements, tile_count, base, limit, alignment),
      "partitioning twice gives equal passes");
  if (passes) {
    std::vector<std::uint64_t> indices;
    for (const WindowPass& pass : *passes) {
      indices.insert(indices.end(), pass.begin(), pass.end());
    }
    std::ranges::sort(indices);
    // After sorting, the list covers every index once only when each entry equals its position and
    // the sizes match: for three requirements, [0, 2, 2] stops at position 1.
    bool every_once = indices.size() == requirements.size();
    for (std::size_t i = 0; every_once && i < indices.size(); ++i) {
      every_once = indices[i] == i;
    }
    vesk::fuzz::require(every_once, "every requirement lies in exactly one pass");
  }
  return 0;
}
