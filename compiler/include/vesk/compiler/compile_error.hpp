// The single error type of the compiler library: invalid input (`Graph`), SRAM that cannot be
// allocated or a broken allocation invariant (`Memory`), and a transfer the encoder refuses
// (`Exchange`, which carries the encoder's own error unchanged).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "vesk/exchange/exchange_error.hpp"

namespace vesk::compiler {

struct CompileError {
  enum class Kind : std::uint8_t { Graph, Memory, Exchange };

  Kind kind = Kind::Graph;
  // The fixed message of a `Graph` or `Memory` error; empty for `Exchange`.
  std::string message;
  // The encoder's error of an `Exchange` error; unused otherwise.
  exchange::ExchangeError exchange;

  static CompileError graph(std::string message) { return {Kind::Graph, std::move(message), {}}; }
  static CompileError memory(std::string message) { return {Kind::Memory, std::move(message), {}}; }
  static CompileError from_exchange(exchange::ExchangeError error) {
    return {Kind::Exchange, {}, error};
  }

  // "invalid graph: {message}", "SRAM allocation failed: {message}" or
  // "exchange lowering failed: {encoder error}".
  std::string display() const;

  bool operator==(const CompileError&) const = default;
};

template <class T>
using Result = std::expected<T, CompileError>;

// Lifts an encoder result into a compiler result, wrapping its error as `Exchange`.
template <class T>
Result<T> lift(exchange::ExchangeResult<T> result) {
  if (!result) {
    return std::unexpected(CompileError::from_exchange(result.error()));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace vesk::compiler
