// Internal to vesk_exchange (reachable by its tests): the fabric geometry between two physical
// tiles, from which the plans take the direction of a send and the cycle at which a word reaches
// the receiver's input multiplexer. Defined for every 32-bit input; meaningful for board tiles.
#pragma once

#include <cstdint>

namespace vesk::exchange::detail {

// Signed distance along the fabric from the sender's multiplexer to the receiver's lane.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);

// The send direction field: 2 when route_displacement(source, destination) <= 0, else 1.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination);

// Cycles from the sender issuing a word to that word reaching the receiver's input multiplexer;
// may be negative. On the Kelda board it lies in -78..112 for distinct tiles.
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

}  // namespace vesk::exchange::detail
