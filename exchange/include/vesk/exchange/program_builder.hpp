// Concatenates the rows a tile runs in one exchange phase into its single instruction stream:
// each row's absolute start becomes a delay relative to the end of the stream so far, and the
// finished stream is padded to the phase's common length so all tiles leave it on the same cycle.
#pragma once

#include <cstdint>
#include <vector>

#include "vesk/exchange/exchange_error.hpp"
#include "vesk/exchange/instruction_words.hpp"

namespace vesk::exchange {

struct PlanProgramBuilder {
  // The stream so far: begins with ROW_ENTRY_WORD and holds no return word until `finish`.
  std::vector<std::uint32_t> words{ROW_ENTRY_WORD};
  // The total advance of `words`: the cycle at which the stream's last event ends.
  std::uint32_t event_cycles = 0;

  // Appends the body of `row` (its words between entry and return), shortening the body's first
  // timed word so that every event keeps the absolute cycle it has in `row`.
  // Requires: when the stream is not empty, the row's first timed word is a delay ending after
  // `event_cycles`. The builder is unchanged on failure, except that a stream whose total advance
  // would overflow keeps the appended body.
  ExchangeResult<void> append_scheduled_row(const Row& row);

  // The finished stream: the words, a delay padding them to `horizon` cycles if needed, and the
  // return word; its total advance equals `horizon`. Consumes the builder, also on failure.
  // Requires: event_cycles <= horizon <= event_cycles + 524288.
  ExchangeResult<std::vector<std::uint32_t>> finish(std::uint32_t horizon) &&;

  bool operator==(const PlanProgramBuilder&) const = default;
};

}  // namespace vesk::exchange
