// How a planner writes a kernel command: the worker count every planned kernel runs on, the
// operand alignment most kernels take, the split of a kernel's work units over the workers, and
// the command's labelled metadata. A new planner builds its commands here.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/compiler/ids.hpp"
#include "vesk/compiler/planning/kernel_arguments.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler::planning {

// Every planned kernel runs on this many workers, unless it is a single-worker copy.
inline constexpr std::uint8_t KERNEL_WORKERS = 6;
// The operand alignment of the FP16 kernels.
inline constexpr std::uint32_t KERNEL_ALIGNMENT = 8;

// {units, units / 6, units % 6}: the total, the share of each worker, and the remainder that the
// first workers take one more of.
inline std::vector<std::uint32_t> worker_split(std::uint32_t units) {
  return {units, units / KERNEL_WORKERS, units % KERNEL_WORKERS};
}

// {rows, (rows / 6) | (groups << 16), rows % 6}: a split over whole rows whose middle word also
// carries the column-group (or panel) count. Requires: groups < 65536.
inline std::vector<std::uint32_t> worker_split_rows(std::uint16_t rows, std::uint32_t groups) {
  return {rows,
          RowSplitWord::ROWS_PER_WORKER.place(std::uint32_t{rows} / KERNEL_WORKERS) |
              RowSplitWord::GROUPS.place(groups),
          std::uint32_t{rows} % KERNEL_WORKERS};
}

// Kernel metadata: the "label" and named numbers in decimal, each string built once in place.
std::map<std::string, std::string> kernel_metadata(
    std::string_view label,
    std::initializer_list<std::pair<std::string_view, std::uint64_t>> numbers);

// A command on `KERNEL_WORKERS` workers with operands aligned to `alignment`.
KernelCommand kernel_command(TileId tile, TensorId output, std::vector<TensorId> inputs,
                             std::vector<std::uint32_t> arguments, std::string operation,
                             std::vector<std::uint64_t> shape, std::string role,
                             std::map<std::string, std::string> metadata,
                             std::uint32_t alignment = KERNEL_ALIGNMENT);

}  // namespace vesk::compiler::planning
