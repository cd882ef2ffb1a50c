// What every self-check is written with: the definition macro that registers a check under its
// qualified name, and expectation helpers that fail the check by throwing a message saying what
// was expected and what was found.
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

[[noreturn]] inline void fail(std::string message) {
  throw CheckFailure(std::move(message));
}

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

// Adds a check to the registry while the program starts; `registry()` then lists every check
// so added, sorted by name. Only `VESK_CHECK` makes these.
struct CheckRegistration {
  CheckRegistration(std::string_view module, std::string_view name, void (*run)(),
                    std::source_location site);
};

}  // namespace vesk::checks

// The prefix of the qualified name of every check defined in each namespace of checks: the
// namespace's path below `vesk::compiler`. A check in a namespace without one of these does not
// compile, so a new namespace of checks adds its prefix here.
namespace vesk::compiler::tests {
inline constexpr std::string_view CHECK_MODULE = "tests::";
}  // namespace vesk::compiler::tests
namespace vesk::compiler::attention::tests {
inline constexpr std::string_view CHECK_MODULE = "attention::tests::";
}  // namespace vesk::compiler::attention::tests
namespace vesk::compiler::mlp::tests {
inline constexpr std::string_view CHECK_MODULE = "mlp::tests::";
}  // namespace vesk::compiler::mlp::tests
namespace vesk::compiler::placement::tests {
inline constexpr std::string_view CHECK_MODULE = "placement::tests::";
}  // namespace vesk::compiler::placement::tests
namespace vesk::compiler::rowwise::tests {
inline constexpr std::string_view CHECK_MODULE = "rowwise::tests::";
}  // namespace vesk::compiler::rowwise::tests

// Defines a check function and registers it under CHECK_MODULE followed by its name, with the
// place of its definition for the runner's reports. The only place a check's name is written.
#define VESK_CHECK(name)                                              \
  void name();                                                        \
  static const ::vesk::checks::CheckRegistration name##_registration{ \
      CHECK_MODULE, #name, &name, std::source_location::current()};   \
  void name()
