// Fixed bounds of the exchange fabric that every part of the encoder and the compiler share.
#pragma once

#include <cstdint>

namespace vesk::exchange {

// One transfer moves at most this many 32-bit words (16592 bytes).
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;
// Received data lands in [EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES).
inline constexpr std::uint32_t EXCHANGE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t EXCHANGE_WINDOW_BYTES = 0x8000;
inline constexpr std::uint32_t EXCHANGE_WINDOW_LIMIT = EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES;

// Whether the bytes [base, limit) share one with the exchange window: data kept there would be
// overwritten by whatever a later exchange receives.
constexpr bool meets_exchange_window(std::uint64_t base, std::uint64_t limit) {
  return base < EXCHANGE_WINDOW_LIMIT && EXCHANGE_WINDOW_BASE < limit;
}

}  // namespace vesk::exchange
