// The one place where sums, differences, products and narrowing conversions of sizes, addresses,
// counts and identifiers are checked. Each helper returns an empty optional instead of wrapping,
// and the caller turns that into the error that names what overflowed.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <utility>

namespace vesk {

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) noexcept {
  T result{};
  if (__builtin_add_overflow(a, b, &result)) {
    return std::nullopt;
  }
  return result;
}

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) noexcept {
  T result{};
  if (__builtin_sub_overflow(a, b, &result)) {
    return std::nullopt;
  }
  return result;
}

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) noexcept {
  T result{};
  if (__builtin_mul_overflow(a, b, &result)) {
    return std::nullopt;
  }
  return result;
}

// The value as a `To`, or empty when it does not fit.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr std::optional<To> checked_cast(From value) noexcept {
  if (!std::in_range<To>(value)) {
    return std::nullopt;
  }
  return static_cast<To>(value);
}

// ceil(value / divisor) without forming value + divisor - 1, so it cannot overflow.
// Requires: divisor != 0.
[[nodiscard]] constexpr std::uint64_t ceil_div(std::uint64_t value,
                                               std::uint64_t divisor) noexcept {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

}  // namespace vesk
