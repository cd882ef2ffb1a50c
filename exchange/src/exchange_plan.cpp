#include "vesk/exchange/exchange_plan.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "vesk/exchange/detail/fabric_geometry.hpp"
#include "vesk/exchange/detail/instruction_fields.hpp"
#include "vesk/exchange/topology.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"
#include "vesk/support/event_log.hpp"

namespace vesk::exchange {
namespace {

using detail::delay;
using detail::delay_pic;
using detail::delay_xpic;
using detail::PicDelayWord;
using detail::XpicDelayWord;

// A send word carries at most this many words; a send-off continues with the rest.
constexpr std::uint32_t SEND_WORD_CAPACITY = detail::SendWord::COUNT.max() + 1;
// The send-off direction of a multicast: both directions.
constexpr std::uint32_t BOTH_DIRECTIONS = 3;
// The point-to-point timeline: the first word reaches the receiver's multiplexer at this cycle.
constexpr std::int32_t POINT_ARRIVAL_CYCLE = 112;
// The receiver row's header word in point form: the row position of the selector to patch.
constexpr std::uint32_t POINT_PATCH_INDEX = 1;
// A multicast starts and receives within the first 4096 cycles of its timeline.
constexpr std::uint32_t MULTICAST_CYCLE_LIMIT = 4096;
// The receiver row's layout changes here: up to this count the multiplexer release comes before
// the receive word, above it the release follows the receive word.
constexpr std::uint32_t SHORT_RECEIVE_WORDS = 51;
// The receiver's closing delay above SHORT_RECEIVE_WORDS words.
constexpr std::uint32_t LONG_RECEIVE_TAIL = 56;
// A sender row whose send ends early is padded to SENDER_TAIL_CYCLES + 2 cycles; a receiver row
// of up to SHORT_RECEIVE_WORDS words closes with a delay of count + RECEIVER_TAIL_CYCLES.
constexpr std::int32_t SENDER_TAIL_CYCLES = 4;
constexpr std::uint32_t RECEIVER_TAIL_CYCLES = 4;

// Fills a row from position 0 onwards; unused positions stay zero. No row here holds more than
// nine words (entry, at most four timed words and return for the longest layout).
class RowWriter {
 public:
  void push(std::uint32_t word) {
    assert(size_ < row_.size());
    row_[size_++] = word;
  }
  Row take() const { return row_; }

 private:
  Row row_{};
  std::size_t size_ = 0;
};

// The sender row shared by both plans: an optional leading delay so the first word leaves at
// cycle sender_delay + 1, the send (and its continuation beyond 64 words), and a trailing delay
// when the send ends early.
// Requires: -1 <= sender_delay <= DelayWord::CYCLES.max(), a valid count, direction <= 3.
ExchangeResult<Row> sender_row(std::int64_t sender_delay, std::uint32_t count,
                               std::uint32_t direction, std::uint32_t continuation_direction) {
  RowWriter row;
  row.push(ROW_ENTRY_WORD);
  if (sender_delay >= 0) {
    row.push(delay(static_cast<std::uint32_t>(sender_delay)));
  }
  const ExchangeResult<std::uint32_t> send =
      encode_send(std::min(count, SEND_WORD_CAPACITY) - 1, direction, 0);
  VESK_TRY(send);
  row.push(*send);
  if (count > SEND_WORD_CAPACITY) {
    row.push(detail::send_off(count - SEND_WORD_CAPACITY - 1, continuation_direction, 0));
  }
  const std::int64_t trailing = SENDER_TAIL_CYCLES - sender_delay - std::int64_t{count};
  if (trailing >= 0) {
    row.push(delay(static_cast<std::uint32_t>(trailing)));
  }
  row.push(ROW_RETURN_WORD);
  return row.take();
}

// Twice the receiver's physical row: its receive timing depends on how far up the board it sits.
std::uint32_t receiver_phase(std::uint16_t physical) {
  return (physical >> 6) * 2u;
}

// The words of a receiver row that follow its wait for the first word: releasing the multiplexer
// (an XPIC delay selecting SELECTOR_IDLE) and receiving (a PIC delay, with `pic_bits` added), in
// the order the count needs, then the closing delay.
void push_receive(RowWriter& row, std::uint32_t count, std::uint32_t phase,
                  std::uint32_t pic_bits) {
  if (count <= SHORT_RECEIVE_WORDS) {
    row.push(delay_xpic(count - 1, 0, XpicDelayWord::SELECTOR_IDLE));
    row.push(delay_pic(SHORT_RECEIVE_WORDS - count + phase, 0, 0) | pic_bits);
    row.push(delay(count + RECEIVER_TAIL_CYCLES));
  } else if (count == SHORT_RECEIVE_WORDS + 1) {
    row.push(delay_pic(phase + SHORT_RECEIVE_WORDS - 1, 0, 0) | pic_bits);
    row.push(delay_xpic(0, 0, XpicDelayWord::SELECTOR_IDLE));
    row.push(delay(LONG_RECEIVE_TAIL));
  } else {
    row.push(delay_pic(phase + SHORT_RECEIVE_WORDS, 0, 0) | pic_bits);
    row.push(delay_xpic(count - (SHORT_RECEIVE_WORDS + 2), 0, XpicDelayWord::SELECTOR_IDLE));
    row.push(delay(LONG_RECEIVE_TAIL));
  }
}

// Whether every receiver is a tile below `tile_count`, other than the sender, listed once. An
// ascending list has no repeats by its order, so only other lists need a membership table.
// Requires: sender < tile_count.
bool distinct_receivers(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                        std::size_t tile_count) {
  const auto exists_apart_from_sender = [&](std::uint16_t receiver) {
    return receiver < tile_count && receiver != sender;
  };
  if (!std::ranges::all_of(receivers, exists_apart_from_sender)) {
    return false;
  }
  if (std::ranges::adjacent_find(receivers, std::ranges::greater_equal{}) == receivers.end()) {
    return true;
  }
  std::vector<bool> taken(tile_count, false);
  for (const std::uint16_t receiver : receivers) {
    if (taken[receiver]) {
      return false;
    }
    taken[receiver] = true;
  }
  return true;
}

}  // namespace

ExchangeResult<Plan> Topology::point_to_point(std::uint16_t sender_logical,
                                              std::uint16_t receiver_logical,
                                              std::uint32_t count) const {
  VESK_TRY(detail::validate_count(count));
  if (sender_logical == receiver_logical) {
    return std::unexpected(ExchangeError::duplicate_tile());
  }
  const ExchangeResult<std::uint16_t> sender = physical(sender_logical);
  VESK_TRY(sender);
  const ExchangeResult<std::uint16_t> receiver = physical(receiver_logical);
  VESK_TRY(receiver);
  const std::uint32_t send_direction = detail::direction(*sender, *receiver);
  const std::int32_t mux_time = detail::time_to_mux(*sender, *receiver);
  const std::uint32_t phase = receiver_phase(*receiver);

  // The first word leaves at sender_delay + 1 and reaches the multiplexer at POINT_ARRIVAL_CYCLE.
  const std::int64_t sender_delay = std::int64_t{POINT_ARRIVAL_CYCLE} - 1 - mux_time;
  if (sender_delay < -1 || sender_delay > detail::DelayWord::CYCLES.max()) {
    return std::unexpected(ExchangeError::schedule("sender delay"));
  }
  const ExchangeResult<Row> sender_words =
      sender_row(sender_delay, count, send_direction, send_direction);
  VESK_TRY(sender_words);

  // The selector of the first XPIC delay stays 0 until finalize_point_receiver writes the
  // sender's physical number into it.
  RowWriter receiver_words;
  receiver_words.push(POINT_PATCH_INDEX);
  receiver_words.push(ROW_ENTRY_WORD);
  receiver_words.push(delay_xpic(POINT_ARRIVAL_CYCLE, 0, 0));
  push_receive(receiver_words, count, phase, /*pic_bits=*/0);
  receiver_words.push(ROW_RETURN_WORD);

  emit_event(EventLevel::Debug, EXCHANGE_TARGET, "assembled point-to-point exchange",
             {{"sender_logical", std::uint64_t{sender_logical}},
              {"receiver_logical", std::uint64_t{receiver_logical}},
              {"count", std::uint64_t{count}}});
  return Plan{*sender_words, receiver_words.take()};
}

ExchangeResult<MulticastPlan> Topology::multicast(std::uint16_t sender_logical,
                                                  std::span<const std::uint16_t> receiver_logical,
                                                  std::uint32_t count,
                                                  std::uint32_t schedule_offset) const {
  VESK_TRY(detail::validate_count(count));
  const ExchangeResult<std::uint16_t> source = physical(sender_logical);
  VESK_TRY(source);
  if (receiver_logical.empty()) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  // Every receiver must exist, differ from the sender and appear once. Two passes over the
  // receivers, the first checking them and finding the earliest arrival and the second writing
  // the rows, need no list beside the plan.
  if (!distinct_receivers(sender_logical, receiver_logical, logical_to_physical.size())) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  std::int32_t minimum_mux = std::numeric_limits<std::int32_t>::max();
  for (const std::uint16_t receiver : receiver_logical) {
    minimum_mux =
        std::min(minimum_mux, detail::time_to_mux(*source, logical_to_physical[receiver]));
  }

  // The earliest arrival is received at cycle 0 when it would otherwise come before it.
  const auto natural_start = static_cast<std::uint32_t>(std::max(-minimum_mux, 0));
  const std::optional<std::uint32_t> start_cycle = checked_add(natural_start, schedule_offset);
  if (!start_cycle || *start_cycle >= MULTICAST_CYCLE_LIMIT) {
    return std::unexpected(ExchangeError::schedule("multicast start cycle"));
  }
  const std::int64_t sender_delay = std::int64_t{*start_cycle} - 1;
  const std::uint32_t send_direction =
      receiver_logical.size() == 1
          ? detail::direction(*source, logical_to_physical[receiver_logical[0]])
          : BOTH_DIRECTIONS;
  const ExchangeResult<Row> sender_words =
      sender_row(sender_delay, count, send_direction, BOTH_DIRECTIONS);
  VESK_TRY(sender_words);

  MulticastPlan plan{*sender_words, {}};
  plan.receivers.reserve(receiver_logical.size());
  for (const std::uint16_t receiver : receiver_logical) {
    const std::uint16_t receiver_physical = logical_to_physical[receiver];
    const std::int64_t receive_cycle =
        std::int64_t{*start_cycle} + detail::time_to_mux(*source, receiver_physical);
    if (receive_cycle < 0 || receive_cycle >= MULTICAST_CYCLE_LIMIT) {
      return std::unexpected(ExchangeError::schedule("multicast receive cycle"));
    }
    const std::uint32_t phase = receiver_phase(receiver_physical);
    RowWriter row;
    row.push(ROW_ENTRY_WORD);
    row.push(delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, *source));
    if (count == 1) {
      // A single word needs no release of the multiplexer before it is received.
      row.push(delay_pic(phase + SHORT_RECEIVE_WORDS, 0, 0) | PicDelayWord::ADDRESS_SET);
      row.push(delay(count + RECEIVER_TAIL_CYCLES));
    } else {
      push_receive(row, count, phase, PicDelayWord::ADDRESS_SET);
    }
    row.push(ROW_RETURN_WORD);
    plan.receivers.push_back(row.take());
  }

  emit_event(EventLevel::Debug, EXCHANGE_TARGET, "assembled multicast exchange",
             {{"sender_logical", std::uint64_t{sender_logical}},
              {"receiver_logical", receiver_logical},
              {"count", std::uint64_t{count}},
              {"schedule_offset", std::uint64_t{schedule_offset}}});
  return plan;
}

}  // namespace vesk::exchange
