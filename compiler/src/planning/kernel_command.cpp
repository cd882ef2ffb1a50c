/*
 * Builds kernel commands and their string metadata maps, always with the fixed worker count.
 */
#include "vesk/compiler/planning/kernel_command.hpp"

namespace vesk::compiler::planning {

// The label is stored first under "label", and each number as a decimal string. Emplace keeps the
// first entry for a name, so a repeated name, or a number named "label", is dropped.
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

KernelCommand kernel_command(TileId tile, TensorId output, std::vector<TensorId> inputs,
                             std::vector<std::uint32_t> arguments, std::string operation,
                             std::vector<std::uint64_t> shape, std::string role,
                             std::map<std::string, std::string> metadata, std::uint32_t alignment) {
  // Every command gets KERNEL_WORKERS workers, and the caller's vectors, strings and map are moved
  // in.
  return KernelCommand{
      .tile = tile,
      .output = output,
      .inputs = std::move(inputs),
      .arguments = std::move(arguments),
      .specialization = {.operation = std::move(operation),
                         .shape = std::move(shape),
                         .worker_count = KERNEL_WORKERS,
                         .role = std::move(role),
                         .alignment = alignment},
      .metadata = std::move(metadata),
  };
}

}  // namespace vesk::compiler::planning
