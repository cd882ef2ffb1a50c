// The exchange fabric's instruction rows: one tile's part of one transfer as nine 32-bit words
// (entry word, timed words, return word, zeros), and the operations that measure a row's cycles,
// shift it later in time and write the sender's and receivers' SRAM addresses into it. The word
// formats themselves live in detail/instruction_fields.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vesk/exchange/exchange_error.hpp"

namespace vesk::exchange {

inline constexpr std::size_t ROW_WORDS = 9;
// Layout: [ENTRY, timed words..., RETURN, 0...]; the first RETURN marks the end.
using Row = std::array<std::uint32_t, ROW_WORDS>;

inline constexpr std::uint32_t ROW_ENTRY_WORD = 0x41800003;
inline constexpr std::uint32_t ROW_RETURN_WORD = 0x43A00000;

// The send word 0x78000000 | count_minus_one << 21 | base_word << 3 | direction, or
// Schedule("send instruction operand") when count_minus_one > 63, direction > 7 or
// base_word > 0x3FFFF.
ExchangeResult<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                          std::uint32_t base_word);

// The total advance of `words` in cycles (a row or a whole tile stream), or
// Schedule("plan event horizon overflow") when it exceeds 32 bits.
ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words);

// Makes every event of `row` happen `cycles` later by inserting delay(cycles - 1) behind the
// entry word. cycles = 0 leaves any row unchanged. The row is changed only on success.
ExchangeResult<void> offset_plan(Row& row, std::uint32_t cycles);

// Writes the word address byte_address / 4 into the first send word. Address(byte_address) when
// the address is not word-aligned, above 0xFFFFC, or the row has no send word.
ExchangeResult<void> patch_sender_address(Row& row, std::uint32_t byte_address);

// Points the first PIC delay at byte_address in the exchange window and marks the address as set.
// Address(byte_address) when the address is not word-aligned, outside
// [EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES), or the row has no PIC
// delay.
ExchangeResult<void> patch_receiver_address(Row& row, std::uint32_t byte_address);

// Turns a point-form receiver row (word 0 = patch index, words 1-8 = the row) into an ordinary row
// whose word at the patch index selects `source_physical`. The input is not modified.
ExchangeResult<Row> finalize_point_receiver(const Row& row, std::uint16_t source_physical);

}  // namespace vesk::exchange
