#include "vesk/exchange/detail/fabric_geometry.hpp"

#include <cstdlib>

namespace vesk::exchange::detail {
namespace {

// A physical tile number read as fields: bits 0-1 lane within a group of four, bits 2-5 the raw
// column (0-7 on one side of the fabric spine, 8-15 mirrored on the other; bit 5 is the side),
// bits 6-10 the row. Every quantity below is masked, so no input drives the arithmetic near the
// 32-bit range.
std::int32_t raw_column(std::uint32_t tile) {
  return static_cast<std::int32_t>((tile >> 2) & 0xF);
}

// Distance of the column from the spine, 0-7 on either side.
std::int32_t folded_column(std::uint32_t tile) {
  const std::int32_t raw = raw_column(tile);
  return raw <= 7 ? raw : raw ^ 0xF;
}

std::int32_t edge(std::uint32_t tile) {
  const std::int32_t raw = raw_column(tile);
  return raw <= 7 ? raw * 4 : (raw * 4) ^ 0x3C;
}

std::int32_t bits(std::uint32_t tile, unsigned shift, std::uint32_t mask) {
  return static_cast<std::int32_t>((tile >> shift) & mask);
}

}  // namespace

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = raw_column(source);
  const std::int32_t destination_raw = raw_column(destination);
  const std::int32_t source_mux = folded_column(source) + ((source_raw >> 3) ^ bits(source, 0, 1));
  const std::int32_t base = (folded_column(destination) - source_mux) * 6;
  const std::int32_t destination_lane = bits(destination, 0, 3);
  const std::int32_t destination_half = destination_raw >> 3;
  if (destination_lane > 1) {
    return destination_half == bits(destination, 0, 1) ? base + 2 : base + 4;
  }
  return destination_half == destination_lane ? base + 1 : base + 5;
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  return route_displacement(source, destination) <= 0 ? 2 : 1;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t destination_raw = raw_column(destination);
  const std::int32_t source_low = bits(source, 2, 7);
  const std::int32_t displacement = route_displacement(source, destination);
  const std::int32_t local = bits(source, 2, 8) | bits(source, 3, 3);
  const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  const bool same_region = ((source ^ destination) & 0x20) == 0;
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta = (bits(source, 6, 0x1F) - bits(destination, 6, 0x1F)) * 2;
  return crossing + edge(source) + turn - edge(destination) + group_delta + std::abs(displacement) -
         34;
}

}  // namespace vesk::exchange::detail
