// A benchmark's inputs are its own and must plan: a failed result ends the benchmark with the
// library's message instead of timing an error path.
#pragma once

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "vesk/compiler/compile_error.hpp"

// The value of `result`; throws its error's display text when it holds one.
template <class T>
T must(vesk::compiler::Result<T> result) {
  if (!result) {
    throw std::runtime_error(result.error().display());
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  }
}
