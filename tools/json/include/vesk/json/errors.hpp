// JSON form of the library's failures, as answers carry them: {"kind", "message", "display"}.
// Errors are only ever written; no function takes one as an argument.
#pragma once

#include "vesk/compiler/compile_error.hpp"
#include "vesk/exchange/exchange_error.hpp"
#include "vesk/json/codec.hpp"

namespace vesk::json {

// kind "Graph", "Memory" or "Exchange"; for "Exchange" the message is the encoder error's
// display text.
template <>
struct Codec<compiler::CompileError> {
  static Json write(const compiler::CompileError& error);
};

// kind "ExchangeError", an encoder function failing on its own; message and display are both
// the error's display text.
template <>
struct Codec<exchange::ExchangeError> {
  static Json write(const exchange::ExchangeError& error);
};

}  // namespace vesk::json
