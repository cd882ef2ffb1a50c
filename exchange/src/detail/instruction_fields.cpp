/*
 * Rewrites the cycle advance of a row's first timed word, which must be one of the three delay
 * formats, and checks transfer word counts against the fabric's bound.
 */
#include "vesk/exchange/detail/instruction_fields.hpp"

#include "vesk/exchange/limits.hpp"

namespace vesk::exchange::detail {

// Each delay format stores its advance minus one, so an advance of 1 is written as 0 and an
// advance of 0 cannot be encoded. `instruction` is left unchanged on every failure.
ExchangeResult<void> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) {
  if (advance == 0) {
    return std::unexpected(ExchangeError::schedule("zero event advance"));
  }
  const std::uint32_t immediate = advance - 1;
  if (DelayWord::OPCODE.matches(instruction)) {
    if (immediate > DelayWord::CYCLES.max()) {
      return std::unexpected(ExchangeError::schedule("delay advance overflow"));
    }
    // Only the matched format's field is rewritten; every other bit of the word is kept.
    instruction = DelayWord::CYCLES.set(instruction, immediate);
    return {};
  }
  if (PicDelayWord::OPCODE.matches(instruction)) {
    if (immediate > PicDelayWord::ADVANCE.max()) {
      return std::unexpected(ExchangeError::schedule("PIC delay advance overflow"));
    }
    instruction = PicDelayWord::ADVANCE.set(instruction, immediate);
    return {};
  }
  if (XpicDelayWord::OPCODE.matches(instruction)) {
    if (immediate > XpicDelayWord::ADVANCE.max()) {
      return std::unexpected(ExchangeError::schedule("XPIC delay advance overflow"));
    }
    instruction = XpicDelayWord::ADVANCE.set(instruction, immediate);
    return {};
  }
  return std::unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
}

ExchangeResult<void> validate_count(std::uint32_t count) {
  // Accepts 1 through 4148 words.
  if (count < 1 || count > MAX_TRANSFER_WORDS) {
    return std::unexpected(ExchangeError::count(count));
  }
  return {};
}

}  // namespace vesk::exchange::detail
