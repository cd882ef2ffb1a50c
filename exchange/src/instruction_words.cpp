/*
 * Builds and edits the 32-bit words of fixed-size exchange rows. encode_send assembles a send word
 * from range-checked fields, and plan_event_cycles sums instruction advances with overflow checks.
 * offset_plan inserts a leading delay after a row's entry word. The two patch functions turn a
 * byte address into a word address and write it into the row's first send word or first PIC delay
 * word. finalize_point_receiver removes the leading patch-index word of a point-to-point receiver
 * row and writes the source tile into the selector it names.
 */
#include "vesk/exchange/instruction_words.hpp"

#include <algorithm>
#include <optional>

#include "vesk/exchange/detail/instruction_fields.hpp"
#include "vesk/exchange/limits.hpp"
#include "vesk/support/checked_arithmetic.hpp"

namespace vesk::exchange {
namespace {

using detail::DelayWord;
using detail::PicDelayWord;
using detail::SendWord;

// Bytes per 32-bit word, for turning byte addresses into word addresses.
constexpr std::uint32_t WORD_BYTES = 4;

// Position of the first return word of `row`, if any.
std::optional<std::size_t> return_position(const Row& row) {
  // Only the first return word counts; any later copies are treated as padding behind the row's
  // end.
  const auto found = std::find(row.begin(), row.end(), ROW_RETURN_WORD);
  if (found == row.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(found - row.begin());
}

}  // namespace

ExchangeResult<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                          std::uint32_t base_word) {
  // Each operand is compared with its field's maximum before placing, and a single one out of
  // range fails the whole word.
  if (count_minus_one > SendWord::COUNT.max() || direction > SendWord::DIRECTION.max() ||
      base_word > SendWord::BASE_WORD.max()) {
    return std::unexpected(ExchangeError::schedule("send instruction operand"));
  }
  return SendWord::OPCODE.bits | SendWord::COUNT.place(count_minus_one) |
         SendWord::BASE_WORD.place(base_word) | SendWord::DIRECTION.place(direction);
}

ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words) {
  std::uint32_t total = 0;
  for (const std::uint32_t word : words) {
    // An empty span yields 0; the first sum that overflows 32 bits stops the walk with a schedule
    // error.
    const std::optional<std::uint32_t> sum = checked_add(total, detail::instruction_advance(word));
    if (!sum) {
      return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
    }
    total = *sum;
  }
  return total;
}

ExchangeResult<void> offset_plan(Row& row, std::uint32_t cycles) {
  // A zero offset leaves the row untouched, even a row with no entry or return word.
  if (cycles == 0) {
    return {};
  }
  if (row[0] != ROW_ENTRY_WORD) {
    return std::unexpected(ExchangeError::schedule("plan offset entry"));
  }
  const std::optional<std::size_t> end = return_position(row);
  if (!end) {
    return std::unexpected(ExchangeError::schedule("plan offset return"));
  }
  // One free position behind the return word takes the shifted words; one delay word spans
  // at most DelayWord::CYCLES.max() + 1 cycles.
  if (*end + 1 >= ROW_WORDS || cycles - 1 > DelayWord::CYCLES.max()) {
    return std::unexpected(ExchangeError::schedule("plan offset range"));
  }
  // Shifts positions 1 through the return word one place right; with the return at 5, words 1..5
  // move to 2..6, freeing position 1.
  std::copy_backward(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(*end) + 1,
                     row.begin() + static_cast<std::ptrdiff_t>(*end) + 2);
  // delay(cycles - 1) spans exactly `cycles` cycles, so an offset of 1 inserts delay(0).
  row[1] = detail::delay(cycles - 1);
  return {};
}

ExchangeResult<void> patch_sender_address(Row& row, std::uint32_t byte_address) {
  // Byte 64 becomes word 16; byte 66 fails the alignment test below.
  const std::uint32_t word_address = byte_address / WORD_BYTES;
  if (byte_address % WORD_BYTES != 0 || word_address > SendWord::BASE_WORD.max()) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  // Only the first word matching the send opcode gets the address.
  const auto send = std::find_if(row.begin(), row.end(),
                                 [](std::uint32_t word) { return SendWord::OPCODE.matches(word); });
  if (send == row.end()) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  *send = SendWord::BASE_WORD.set(*send, word_address);
  return {};
}

ExchangeResult<void> patch_receiver_address(Row& row, std::uint32_t byte_address) {
  // Checking the base first keeps the subtraction below from wrapping around.
  if (byte_address < EXCHANGE_WINDOW_BASE || byte_address % WORD_BYTES != 0) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  // For example, EXCHANGE_WINDOW_BASE + 8 gives window word 2.
  const std::uint32_t window_word = (byte_address - EXCHANGE_WINDOW_BASE) / WORD_BYTES;
  if (window_word >= EXCHANGE_WINDOW_BYTES / WORD_BYTES) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  static_assert(EXCHANGE_WINDOW_BYTES / WORD_BYTES - 1 == PicDelayWord::WINDOW_WORD.max(),
                "the window word field addresses exactly the exchange window");
  const auto pic = std::find_if(row.begin(), row.end(), [](std::uint32_t word) {
    return PicDelayWord::OPCODE.matches(word);
  });
  if (pic == row.end()) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  *pic = (*pic & ~PicDelayWord::RECEIVE_ADDRESS_MASK) | PicDelayWord::ADDRESS_SET |
         PicDelayWord::WINDOW_WORD.place(window_word);
  return {};
}

ExchangeResult<Row> finalize_point_receiver(const Row& row, std::uint16_t source_physical) {
  using detail::XpicDelayWord;
  const std::uint32_t patch_index = row[0];
  // The result is one word shorter than the input, so the index must fall before the last
  // position; the source must also fit the selector field.
  if (patch_index >= ROW_WORDS - 1 || source_physical > XpicDelayWord::SELECTOR.max()) {
    return std::unexpected(ExchangeError::schedule("point receiver patch index"));
  }
  Row result{};
  // Drops the patch-index header, so the result's last position stays zero.
  std::copy(row.begin() + 1, row.end(), result.begin());
  result[patch_index] = XpicDelayWord::SELECTOR.set(result[patch_index], source_physical);
  return result;
}

}  // namespace vesk::exchange
