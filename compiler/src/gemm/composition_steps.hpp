// Steps shared by the planners that append to an existing schedule: numbering new tensors above
// the schedule's, rejecting input blocks on tiles the schedule does not have, and handing out
// receive slots in the exchange window by a per-tile cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/ids.hpp"
#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler::detail {

// 1 + the largest tensor id among the schedule's allocations (1 when there are none); an id
// beyond 64 bits fails with Graph(`overflow_message`).
Result<TensorId> next_tensor_after(const Schedule& schedule, std::string_view overflow_message);

// Graph("{what} tile {tile} is outside the schedule's {tile_count} tiles") for the first tile of
// `tiles` at or above `tile_count`.
Result<void> check_input_tile(TileId tile, std::uint16_t tile_count, std::string_view what);

// Receive slots in the exchange window [0x50000, 0x58000) of every tile, packed upwards from the
// window's base: each slot starts at its tile's cursor, which then moves past it to the next
// multiple of 32. The allocator is not consulted: staging lives only for one exchange phase and
// the compute phase after it, and each appended exchange phase starts a fresh set of cursors.
class StagingCursors {
 public:
  // `who` names the planner in the exhaustion message: "{who} staging exhausts tile {tile}
  // exchange window"; `overflow_message` is the Memory text of a cursor beyond 32 bits.
  StagingCursors(std::uint16_t tile_count, std::string_view who, std::string_view overflow_message);

  // The slot of `bytes` bytes on `tile`. Requires: tile < tile_count.
  Result<std::uint32_t> take(TileId tile, std::uint32_t bytes);

 private:
  std::vector<std::uint32_t> cursors_;
  std::string_view who_;
  std::string_view overflow_message_;
};

}  // namespace vesk::compiler::detail
