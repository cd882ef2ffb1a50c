#include "row_planning.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vesk/support/checked_arithmetic.hpp"

namespace vesk::compiler::rowwise {

Result<TensorNumbering> TensorNumbering::above(const Schedule& schedule) {
  TensorId largest = 0;
  for (const Allocation& allocation : schedule.allocations) {
    largest = std::max(largest, allocation.tensor);
  }
  // An empty schedule numbers from 1, as if tensor 0 were taken.
  const std::optional<TensorId> next = checked_add<TensorId>(largest, 1);
  if (!next) {
    return std::unexpected(CompileError::graph("row-wise tensor ID overflow"));
  }
  return TensorNumbering(*next);
}

Result<TensorId> TensorNumbering::take() {
  if (!next_) {
    return std::unexpected(CompileError::graph("row-wise tensor ID overflow"));
  }
  const TensorId taken = *next_;
  next_ = checked_add<TensorId>(taken, 1);
  return taken;
}

Result<void> tile_outside_schedule(const Schedule& schedule, TileId tile, std::string_view what) {
  return std::unexpected(CompileError::graph(fmt::format(
      "{} tile {} is outside the schedule's {} tiles", what, tile, schedule.tile_count)));
}

Result<std::uint32_t> f16_matrix_bytes(std::uint32_t rows, std::uint32_t columns,
                                       std::string_view what) {
  const auto elements = checked_mul(rows, columns);
  const auto bytes = elements ? checked_mul(*elements, std::uint32_t{2}) : std::nullopt;
  if (!bytes) {
    return std::unexpected(CompileError::memory(fmt::format("{} size overflow", what)));
  }
  return *bytes;
}

std::map<std::string, std::string> kernel_metadata(
    std::string_view label,
    std::initializer_list<std::pair<std::string_view, std::uint64_t>> numbers) {
  std::map<std::string, std::string> metadata;
  metadata.emplace("label", label);
  for (const auto& [name, value] : numbers) {
    metadata.emplace(name, std::to_string(value));
  }
  return metadata;
}

std::optional<std::uint32_t> StagingCursor::reserve(std::uint32_t bytes) {
  // next_ never passes the window limit, and the limit is 32-byte aligned, so neither the end nor
  // its rounding can leave 32 bits.
  if (bytes > EXCHANGE_WINDOW_LIMIT - next_) {
    return std::nullopt;
  }
  const std::uint32_t address = next_;
  next_ = (address + bytes + (STAGING_ALIGNMENT - 1)) & ~(STAGING_ALIGNMENT - 1);
  return address;
}

}  // namespace vesk::compiler::rowwise
