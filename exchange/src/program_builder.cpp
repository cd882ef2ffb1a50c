#include "vesk/exchange/program_builder.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "vesk/exchange/detail/instruction_fields.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::exchange {

ExchangeResult<void> PlanProgramBuilder::append_scheduled_row(const Row& row) {
  if (row[0] != ROW_ENTRY_WORD) {
    return std::unexpected(ExchangeError::schedule("exchange row entry"));
  }
  const auto end = std::find(row.begin(), row.end(), ROW_RETURN_WORD);
  if (end == row.end()) {
    return std::unexpected(ExchangeError::schedule("exchange row return"));
  }
  Row body{};
  const auto body_end = std::copy(row.begin() + 1, end, body.begin());
  const std::span<std::uint32_t> body_words(body.begin(), body_end);

  if (event_cycles != 0) {
    // The row's first event must start after the stream's last one ends; its leading delay is
    // shortened by the stream's length so that every event keeps its absolute cycle.
    const auto first_timed =
        std::find_if(body_words.begin(), body_words.end(),
                     [](std::uint32_t w) { return detail::instruction_advance(w) != 0; });
    if (first_timed == body_words.end()) {
      return std::unexpected(ExchangeError::schedule("exchange row has no timed event"));
    }
    const std::uint32_t first_advance = detail::instruction_advance(*first_timed);
    if (first_advance <= event_cycles) {
      return std::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
    }
    if (auto retimed = detail::set_instruction_advance(*first_timed, first_advance - event_cycles);
        !retimed) {
      return retimed;
    }
  }

  // The stream's total grows by the body's advance alone, so an append costs the row's length,
  // not the stream's; the result equals plan_event_cycles(words) while event_cycles holds its
  // invariant. As documented, an overflow here leaves the body appended.
  const ExchangeResult<std::uint32_t> body_cycles = plan_event_cycles(body_words);
  words.insert(words.end(), body_words.begin(), body_words.end());
  VESK_TRY(body_cycles);
  const std::optional<std::uint32_t> total = checked_add(event_cycles, *body_cycles);
  if (!total) {
    return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
  }
  event_cycles = *total;
  return {};
}

ExchangeResult<std::vector<std::uint32_t>> PlanProgramBuilder::finish(std::uint32_t horizon) && {
  if (horizon < event_cycles) {
    return std::unexpected(ExchangeError::schedule("plan horizon precedes tile events"));
  }
  const std::uint32_t padding = horizon - event_cycles;
  if (padding > 0) {
    // One delay word spans at most DelayWord::CYCLES.max() + 1 cycles.
    if (padding - 1 > detail::DelayWord::CYCLES.max()) {
      return std::unexpected(ExchangeError::schedule("plan horizon padding exceeds one delay"));
    }
    words.push_back(detail::delay(padding - 1));
  }
  words.push_back(ROW_RETURN_WORD);
  return std::move(words);
}

}  // namespace vesk::exchange
