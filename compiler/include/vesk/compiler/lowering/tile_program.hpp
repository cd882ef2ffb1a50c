// What per-tile program lowering produces: for every tile, phase by phase, the exchange stream it
// runs and the kernels it launches with every operand resolved to an SRAM address. Exchange rows
// are shared immutable lists, so idle tiles and repeated lookups never copy a stream.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vesk/compiler/ids.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler {

// A shared immutable instruction stream. Equality compares the words, not the sharing, so two
// lowerings of one schedule compare equal.
struct SharedWords {
  std::shared_ptr<const std::vector<std::uint32_t>> words;

  const std::vector<std::uint32_t>& operator*() const { return *words; }
  const std::vector<std::uint32_t>* operator->() const { return words.get(); }

  bool operator==(const SharedWords& other) const {
    return words == other.words || (words && other.words && *words == *other.words);
  }
};

struct LoweredComputeCommand {
  OpId op = 0;
  std::uint64_t phase = 0;
  TensorId output = 0;
  std::vector<TensorId> inputs;
  std::uint32_t output_address = 0;            // the output's home address on the tile
  std::vector<std::uint32_t> input_addresses;  // one per input, same order
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  std::map<std::string, std::string> metadata;

  bool operator==(const LoweredComputeCommand&) const = default;
};

// Run `row` in epoch `epoch` of exchange phase `phase`.
struct ExchangeStep {
  std::uint64_t phase = 0;
  std::uint64_t epoch = 0;
  SharedWords row;

  bool operator==(const ExchangeStep&) const = default;
};

struct ComputeStep {
  LoweredComputeCommand command;

  bool operator==(const ComputeStep&) const = default;
};

// Take no part in compute phase `phase` (operation `op`).
struct IdleComputeStep {
  OpId op = 0;
  std::uint64_t phase = 0;

  bool operator==(const IdleComputeStep&) const = default;
};

using LoweredTileStep = std::variant<ExchangeStep, ComputeStep, IdleComputeStep>;

struct LoweredTileProgram {
  TileId tile = 0;
  std::vector<LoweredTileStep> steps;  // in execution order

  bool operator==(const LoweredTileProgram&) const = default;
};

}  // namespace vesk::compiler
