// What every self-check is written with: the declaration macro that records where a check is
// defined, and expectation helpers that fail the check by throwing a message saying what was
// expected and what was found.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <expected>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::checks {

// Thrown by a failed expectation; any other exception fails a check just the same.
class CheckFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(std::string message) { throw CheckFailure(std::move(message)); }

inline void expect(bool condition, std::string_view what) {
  if (!condition) {
    fail(fmt::format("expected {}", what));
  }
}

template <class T>
std::string describe(const T& value) {
  if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", value);
  } else {
    return "<value>";
  }
}

template <class Found, class Expected>
void expect_eq(const Found& found, const Expected& expected, std::string_view what) {
  if (!(found == expected)) {
    fail(fmt::format("{}: expected {}, found {}", what, describe(expected), describe(found)));
  }
}

// The value of a result that must succeed; an error fails the check with its display text.
template <class T, class E>
T expect_ok(std::expected<T, E> result, std::string_view what) {
  if (!result) {
    fail(fmt::format("{}: unexpected error: {}", what, result.error().display()));
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  }
}

// The error of a result that must fail.
template <class T, class E>
E expect_err(std::expected<T, E> result, std::string_view what) {
  if (result) {
    fail(fmt::format("{}: expected an error, but the call succeeded", what));
  }
  return std::move(result.error());
}

}  // namespace vesk::checks

// Defines a check function and records where it is declared, for the runner's reports.
#define VESK_CHECK(name)                                                         \
  extern const std::source_location name##_site;                                 \
  const std::source_location name##_site = std::source_location::current();      \
  void name()
