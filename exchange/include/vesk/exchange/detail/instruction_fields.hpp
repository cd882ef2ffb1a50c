// Internal to vesk_exchange (reachable by its tests): the bit layout of every exchange instruction
// word, declared once as (shift, width) fields that provably partition the word, and the word
// constructors, the advance of a word and its re-timing, all built on those fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vesk/exchange/exchange_error.hpp"
#include "vesk/support/bit_field.hpp"

namespace vesk::exchange::detail {

using vesk::BitField;
using vesk::fields_partition_word;

// The fixed bits that identify a word format: `bits` within `field`.
struct Opcode {
  BitField field;
  std::uint32_t bits = 0;

  constexpr bool matches(std::uint32_t word) const { return (word & field.mask()) == bits; }
};

constexpr bool opcode_fits(const Opcode& opcode) {
  return (opcode.bits & ~opcode.field.mask()) == 0;
}

// delay: advance = CYCLES + 1.
struct DelayWord {
  static constexpr Opcode OPCODE{{19, 13}, 0x40A00000};
  static constexpr BitField CYCLES{0, 19};
  static constexpr std::array FIELDS{OPCODE.field, CYCLES};
};

// PIC delay, which also carries the receive operand: advance = ADVANCE + 1.
struct PicDelayWord {
  static constexpr Opcode OPCODE{{26, 6}, 0x60000000};
  static constexpr BitField ADVANCE{19, 7};
  static constexpr BitField FLAG{18, 1};
  static constexpr BitField OPERAND{0, 18};
  static constexpr std::array FIELDS{OPCODE.field, ADVANCE, FLAG, OPERAND};

  // Within OPERAND: the receive buffer as a word offset from the exchange window base, and two
  // flags that together say the address is in place.
  static constexpr BitField WINDOW_WORD{0, 13};
  static constexpr BitField ADDRESS_SET_LOW{14, 1};
  static constexpr BitField ADDRESS_SET_HIGH{16, 1};
  static constexpr std::uint32_t ADDRESS_SET = ADDRESS_SET_LOW.place(1) | ADDRESS_SET_HIGH.place(1);
  static constexpr std::uint32_t RECEIVE_ADDRESS_MASK =
      WINDOW_WORD.mask() | ADDRESS_SET_LOW.mask() | ADDRESS_SET_HIGH.mask();
};

// XPIC delay, which selects the tile the input multiplexer listens to: advance = ADVANCE + 1.
struct XpicDelayWord {
  static constexpr Opcode OPCODE{{26, 6}, 0x64000000};
  static constexpr BitField ADVANCE{14, 12};
  static constexpr BitField FLAG{13, 1};
  static constexpr BitField SELECTOR{0, 13};
  static constexpr std::array FIELDS{OPCODE.field, ADVANCE, FLAG, SELECTOR};

  // The selector once the payload has passed: one past every physical tile number.
  static constexpr std::uint32_t SELECTOR_IDLE = 1600;
};

// send: issues COUNT + 1 words from BASE_WORD; advance = COUNT + 1.
struct SendWord {
  static constexpr Opcode OPCODE{{27, 5}, 0x78000000};
  static constexpr BitField COUNT{21, 6};
  static constexpr BitField BASE_WORD{3, 18};
  static constexpr BitField DIRECTION{0, 3};
  static constexpr std::array FIELDS{OPCODE.field, COUNT, BASE_WORD, DIRECTION};
};

// send-off: continues the preceding send with a 12-bit count split over two fields;
// advance = (COUNT_HIGH << 6 | COUNT_LOW) + 1.
struct SendOffWord {
  static constexpr Opcode OPCODE{{27, 5}, 0x70000000};
  static constexpr BitField COUNT_LOW{21, 6};
  static constexpr BitField ZERO{20, 1};
  static constexpr BitField COUNT_HIGH{14, 6};
  static constexpr BitField BASE_WORD{3, 11};
  static constexpr BitField DIRECTION{0, 3};
  static constexpr std::array FIELDS{OPCODE.field, COUNT_LOW, ZERO,
                                     COUNT_HIGH,   BASE_WORD, DIRECTION};

  // The 12-bit count as it is split over COUNT_LOW (bits 0-5) and COUNT_HIGH (bits 6-11).
  static constexpr BitField COUNT_LOW_PART{0, COUNT_LOW.width};
  static constexpr BitField COUNT_HIGH_PART{COUNT_LOW.width, COUNT_HIGH.width};
};

static_assert(fields_partition_word(DelayWord::FIELDS) && opcode_fits(DelayWord::OPCODE));
static_assert(fields_partition_word(PicDelayWord::FIELDS) && opcode_fits(PicDelayWord::OPCODE));
static_assert(fields_partition_word(XpicDelayWord::FIELDS) && opcode_fits(XpicDelayWord::OPCODE));
static_assert(fields_partition_word(SendWord::FIELDS) && opcode_fits(SendWord::OPCODE));
static_assert(fields_partition_word(SendOffWord::FIELDS) && opcode_fits(SendOffWord::OPCODE));
static_assert((PicDelayWord::RECEIVE_ADDRESS_MASK & ~PicDelayWord::OPERAND.mask()) == 0);
static_assert((PicDelayWord::WINDOW_WORD.mask() & (PicDelayWord::ADDRESS_SET_LOW.mask() |
                                                   PicDelayWord::ADDRESS_SET_HIGH.mask())) == 0);
static_assert(XpicDelayWord::SELECTOR_IDLE <= XpicDelayWord::SELECTOR.max());

// The constructors cut every operand to its field's width.
constexpr std::uint32_t delay(std::uint32_t cycles) {
  return DelayWord::OPCODE.bits | DelayWord::CYCLES.place(cycles);
}

constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return PicDelayWord::OPCODE.bits | PicDelayWord::ADVANCE.place(a) | PicDelayWord::FLAG.place(b) |
         PicDelayWord::OPERAND.place(c);
}

constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return XpicDelayWord::OPCODE.bits | XpicDelayWord::ADVANCE.place(a) |
         XpicDelayWord::FLAG.place(b) | XpicDelayWord::SELECTOR.place(c);
}

constexpr std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                                 std::uint32_t base_word) {
  return SendOffWord::OPCODE.bits |
         SendOffWord::COUNT_LOW.place(SendOffWord::COUNT_LOW_PART.get(count_minus_one)) |
         SendOffWord::COUNT_HIGH.place(SendOffWord::COUNT_HIGH_PART.get(count_minus_one)) |
         SendOffWord::BASE_WORD.place(base_word) | SendOffWord::DIRECTION.place(direction);
}

// The cycles by which `instruction` advances the tile's exchange timeline; 0 for untimed words
// (entry, return, zero padding and anything else that is not one of the timed formats).
constexpr std::uint32_t instruction_advance(std::uint32_t instruction) {
  if (DelayWord::OPCODE.matches(instruction)) {
    return DelayWord::CYCLES.get(instruction) + 1;
  }
  if (PicDelayWord::OPCODE.matches(instruction)) {
    return PicDelayWord::ADVANCE.get(instruction) + 1;
  }
  if (XpicDelayWord::OPCODE.matches(instruction)) {
    return XpicDelayWord::ADVANCE.get(instruction) + 1;
  }
  if (SendWord::OPCODE.matches(instruction)) {
    return SendWord::COUNT.get(instruction) + 1;
  }
  if (SendOffWord::OPCODE.matches(instruction)) {
    return (SendOffWord::COUNT_LOW_PART.place(SendOffWord::COUNT_LOW.get(instruction)) |
            SendOffWord::COUNT_HIGH_PART.place(SendOffWord::COUNT_HIGH.get(instruction))) +
           1;
  }
  return 0;
}

// Sets the advance of a delay, PIC delay or XPIC delay to `advance`, keeping every other bit.
// `instruction` is changed only on success.
ExchangeResult<void> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance);

// Count(count) unless 1 <= count <= MAX_TRANSFER_WORDS.
ExchangeResult<void> validate_count(std::uint32_t count);

}  // namespace vesk::exchange::detail
