#include "vesk/exchange/epoch_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "vesk/exchange/detail/fabric_geometry.hpp"
#include "vesk/exchange/detail/instruction_fields.hpp"
#include "vesk/exchange/instruction_words.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::exchange {
namespace {

using detail::DelayWord;
using detail::PicDelayWord;
using detail::SendOffWord;
using detail::SendWord;
using detail::XpicDelayWord;

// Selectors are 13-bit fields, so a table over every selector value maps them to streams.
constexpr std::size_t SELECTOR_VALUES = std::size_t{XpicDelayWord::SELECTOR.max()} + 1;
constexpr std::size_t NO_STREAM = SELECTOR_VALUES;

// One run of words a sender issues back to back: a send word and the send-offs that continue it.
struct IssuedRun {
  std::uint64_t issue = 0;  // the cycle its first word is issued
  std::uint64_t count = 0;  // words; they are issued at [issue, issue + count)
  // Bit d set when a word of the run is aimed in the single direction d (1 or 2).
  std::uint8_t single_directions = 0;
  std::uint64_t word = 0;  // position of the send word
  bool received = false;
};

// A multiplexer selection, in effect from `effect` until the tile's next selection.
struct Selection {
  std::uint64_t effect = 0;
  std::uint32_t selector = 0;
  std::uint64_t word = 0;
};

// What the replay of one stream yields.
struct ReplayedStream {
  std::uint16_t physical = 0;
  std::uint64_t end = 0;  // the cycle at which its last timed word ends
  std::vector<IssuedRun> runs;
  std::vector<Selection> selections;
};

// The cycles a timed word advances the timeline by, or nothing for a word of no timed format.
// Sends and send-offs also issue one word per cycle of their advance.
std::optional<std::uint64_t> timed_advance(std::uint32_t word) {
  if (DelayWord::OPCODE.matches(word)) {
    return std::uint64_t{DelayWord::CYCLES.get(word)} + 1;
  }
  if (PicDelayWord::OPCODE.matches(word)) {
    return std::uint64_t{PicDelayWord::ADVANCE.get(word)} + 1;
  }
  if (XpicDelayWord::OPCODE.matches(word)) {
    return std::uint64_t{XpicDelayWord::ADVANCE.get(word)} + 1;
  }
  if (SendWord::OPCODE.matches(word)) {
    return std::uint64_t{SendWord::COUNT.get(word)} + 1;
  }
  if (SendOffWord::OPCODE.matches(word)) {
    return (std::uint64_t{SendOffWord::COUNT_HIGH.get(word)} << SendOffWord::COUNT_LOW.width |
            SendOffWord::COUNT_LOW.get(word)) +
           1;
  }
  return std::nullopt;
}

// Walks one stream from cycle 0, collecting its issued runs and its selections.
std::expected<ReplayedStream, EpochFault> replay(const TileStream& stream, std::uint16_t physical) {
  const std::span<const std::uint32_t> words = stream.words;
  auto fault = [&](EpochFaultKind kind, std::uint64_t word, std::uint64_t cycle) {
    return std::unexpected(EpochFault{kind, stream.tile, word, cycle});
  };
  if (words.size() < 2 || words.front() != ROW_ENTRY_WORD) {
    return fault(EpochFaultKind::MalformedStream, 0, 0);
  }
  ReplayedStream replayed;
  replayed.physical = physical;
  std::uint64_t cycle = 0;
  bool continues_run = false;  // the previous word was a send or send-off
  for (std::uint64_t i = 1; i + 1 < words.size(); ++i) {
    const std::uint32_t word = words[i];
    const std::optional<std::uint64_t> advance = timed_advance(word);
    if (!advance) {
      return fault(EpochFaultKind::MalformedStream, i, cycle);
    }
    const bool send = SendWord::OPCODE.matches(word);
    const bool send_off = SendOffWord::OPCODE.matches(word);
    if (send || send_off) {
      const std::uint32_t direction =
          send ? SendWord::DIRECTION.get(word) : SendOffWord::DIRECTION.get(word);
      if (direction < 1 || direction > 3 || (send_off && !continues_run)) {
        return fault(EpochFaultKind::MalformedStream, i, cycle);
      }
      if (send) {
        replayed.runs.push_back(IssuedRun{cycle, 0, 0, i, false});
      }
      IssuedRun& run = replayed.runs.back();
      run.count += *advance;
      if (direction != 3) {
        run.single_directions |= static_cast<std::uint8_t>(1U << direction);
      }
    } else if (XpicDelayWord::OPCODE.matches(word)) {
      replayed.selections.push_back(
          Selection{cycle + *advance - 1, XpicDelayWord::SELECTOR.get(word), i});
    }
    continues_run = send || send_off;
    cycle += *advance;
  }
  if (words.back() != ROW_RETURN_WORD) {
    return fault(EpochFaultKind::MalformedStream, words.size() - 1, cycle);
  }
  replayed.end = cycle;
  return replayed;
}

// Matches one selection window of `receiver` against the runs of the sender it selects: the run
// whose first word arrives exactly when the selection takes effect must arrive whole before the
// window closes, aimed towards the receiver.
std::expected<void, EpochFault> receive(std::uint16_t receiver_tile, const ReplayedStream& receiver,
                                        std::size_t s, ReplayedStream& sender) {
  const Selection& selection = receiver.selections[s];
  const std::uint64_t close =
      s + 1 < receiver.selections.size() ? receiver.selections[s + 1].effect : receiver.end;
  auto fault = [&](EpochFaultKind kind, std::uint64_t cycle) {
    return std::unexpected(EpochFault{kind, receiver_tile, selection.word, cycle});
  };
  const std::int64_t mux = detail::time_to_mux(sender.physical, receiver.physical);
  const std::int64_t issue = static_cast<std::int64_t>(selection.effect) - mux;
  if (issue < 0) {
    return fault(EpochFaultKind::NoArrival, selection.effect);
  }
  const auto run = std::ranges::lower_bound(sender.runs, static_cast<std::uint64_t>(issue), {},
                                            &IssuedRun::issue);
  if (run == sender.runs.end() || run->issue != static_cast<std::uint64_t>(issue)) {
    return fault(EpochFaultKind::NoArrival, selection.effect);
  }
  if (selection.effect + run->count > close) {
    return fault(EpochFaultKind::ArrivesAfterWindow, close);
  }
  const std::uint32_t towards = detail::direction(sender.physical, receiver.physical);
  if ((run->single_directions & ~(1U << towards)) != 0) {
    return fault(EpochFaultKind::WrongDirection, selection.effect);
  }
  run->received = true;
  return {};
}

}  // namespace

std::string describe(const EpochFault& fault) {
  const char* what = "";
  switch (fault.kind) {
    case EpochFaultKind::UnknownTile:
      what = "the tile has no physical number or more than one stream";
      break;
    case EpochFaultKind::MalformedStream:
      what = "the stream is malformed";
      break;
    case EpochFaultKind::PastHorizon:
      what = "the stream runs past the epoch's horizon";
      break;
    case EpochFaultKind::UnknownSender:
      what = "the multiplexer selects a tile that has no stream";
      break;
    case EpochFaultKind::NoArrival:
      what = "no send of the selected tile arrives when the selection starts";
      break;
    case EpochFaultKind::ArrivesAfterWindow:
      what = "words of the selected send arrive after the selection ends";
      break;
    case EpochFaultKind::WrongDirection:
      what = "the send is aimed away from its receiver";
      break;
    case EpochFaultKind::Unreceived:
      what = "no tile selects the sender when the send arrives";
      break;
  }
  return fmt::format("tile {}, word {}, cycle {}: {}", fault.tile, fault.word, fault.cycle, what);
}

std::expected<void, EpochFault> check_epoch(const Topology& topology,
                                            std::span<const TileStream> streams,
                                            std::uint64_t estimated_cycles) {
  std::vector<std::size_t> stream_of(SELECTOR_VALUES, NO_STREAM);
  std::vector<ReplayedStream> replayed;
  replayed.reserve(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto physical = topology.physical(streams[i].tile);
    if (!physical || *physical >= SELECTOR_VALUES || stream_of[*physical] != NO_STREAM) {
      return std::unexpected(EpochFault{EpochFaultKind::UnknownTile, streams[i].tile, 0, 0});
    }
    stream_of[*physical] = i;
    auto stream = replay(streams[i], *physical);
    VESK_TRY(stream);
    if (stream->end > estimated_cycles) {
      return std::unexpected(EpochFault{EpochFaultKind::PastHorizon, streams[i].tile,
                                        streams[i].words.size() - 1, stream->end});
    }
    replayed.push_back(std::move(*stream));
  }

  for (std::size_t r = 0; r < replayed.size(); ++r) {
    const std::vector<Selection>& selections = replayed[r].selections;
    for (std::size_t s = 0; s < selections.size(); ++s) {
      const std::uint32_t selector = selections[s].selector;
      if (selector == XpicDelayWord::SELECTOR_IDLE) {
        continue;
      }
      if (stream_of[selector] == NO_STREAM) {
        return std::unexpected(EpochFault{EpochFaultKind::UnknownSender, streams[r].tile,
                                          selections[s].word, selections[s].effect});
      }
      auto received = receive(streams[r].tile, replayed[r], s, replayed[stream_of[selector]]);
      VESK_TRY(received);
    }
  }

  for (std::size_t i = 0; i < replayed.size(); ++i) {
    for (const IssuedRun& run : replayed[i].runs) {
      if (!run.received) {
        return std::unexpected(
            EpochFault{EpochFaultKind::Unreceived, streams[i].tile, run.word, run.issue});
      }
    }
  }
  return {};
}

}  // namespace vesk::exchange
