// Early return of a failed result, so that a pipeline of fallible steps reads as its steps. Any
// `std::expected` works whose error converts to the enclosing function's error type; the error
// reaches the caller unchanged.
#pragma once

#include <expected>
#include <utility>

// Returns the error of `result` (a named result or a call) from the enclosing function when it
// holds one; does nothing otherwise. A named result is not copied.
#define VESK_TRY(result)                                          \
  do {                                                            \
    if (auto&& vesk_try_result = (result); !vesk_try_result) {    \
      return std::unexpected(std::move(vesk_try_result).error()); \
    }                                                             \
  } while (false)
