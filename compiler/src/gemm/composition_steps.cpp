#include "composition_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "vesk/exchange/limits.hpp"
#include "vesk/support/checked_arithmetic.hpp"

namespace vesk::compiler::detail {

Result<TensorId> next_tensor_after(const Schedule& schedule, std::string_view overflow_message) {
  TensorId largest = 0;
  for (const Allocation& allocation : schedule.allocations) {
    largest = std::max(largest, allocation.tensor);
  }
  const auto next = checked_add(largest, TensorId{1});
  if (!next) {
    return std::unexpected(CompileError::graph(std::string(overflow_message)));
  }
  return *next;
}

Result<void> check_input_tile(TileId tile, std::uint16_t tile_count, std::string_view what) {
  if (tile >= tile_count) {
    return std::unexpected(CompileError::graph(
        fmt::format("{} tile {} is outside the schedule's {} tiles", what, tile, tile_count)));
  }
  return {};
}

StagingCursors::StagingCursors(std::uint16_t tile_count, std::string_view who,
                               std::string_view overflow_message)
    : cursors_(tile_count, exchange::EXCHANGE_WINDOW_BASE),
      who_(who),
      overflow_message_(overflow_message) {}

Result<std::uint32_t> StagingCursors::take(TileId tile, std::uint32_t bytes) {
  constexpr std::uint32_t ALIGNMENT = 32;
  constexpr std::uint32_t WINDOW_END =
      exchange::EXCHANGE_WINDOW_BASE + exchange::EXCHANGE_WINDOW_BYTES;
  std::uint32_t& cursor = cursors_[tile];
  const std::uint32_t address = cursor;
  const auto end = checked_add(address, bytes);
  const auto padded = end ? checked_add(*end, ALIGNMENT - 1) : std::nullopt;
  if (!padded) {
    return std::unexpected(CompileError::memory(std::string(overflow_message_)));
  }
  const std::uint32_t next = *padded / ALIGNMENT * ALIGNMENT;
  if (next > WINDOW_END) {
    return std::unexpected(CompileError::memory(
        fmt::format("{} staging exhausts tile {} exchange window", who_, tile)));
  }
  cursor = next;
  return address;
}

}  // namespace vesk::compiler::detail
