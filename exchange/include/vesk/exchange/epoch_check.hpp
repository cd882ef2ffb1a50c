// Proves a lowered exchange epoch sound from its instruction words alone: every tile's stream is
// replayed cycle by cycle, and every word a sender issues must reach a receiver while that
// receiver's input multiplexer selects the sender, and every stream must end by the epoch's
// horizon. It shares nothing with the code that produced the words but the word formats and the
// fabric geometry (direction and time to the multiplexer).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "vesk/exchange/topology.hpp"

namespace vesk::exchange {

// One taking-part tile's finished stream: the entry word, timed words, the return word.
struct TileStream {
  std::uint16_t tile = 0;  // logical
  std::span<const std::uint32_t> words;
};

enum class EpochFaultKind : std::uint8_t {
  // The tile has no physical number, or has two streams.
  UnknownTile,
  // The stream does not start with the entry word and end with the one return word, holds a
  // word of no timed format, a send-off that continues no send, or a send direction outside
  // 1..3.
  MalformedStream,
  // The stream's timed words run past the epoch's horizon.
  PastHorizon,
  // The multiplexer selects a physical tile that has no stream in the epoch.
  UnknownSender,
  // The multiplexer selects a sender, but no send of that sender arrives when the selection
  // starts.
  NoArrival,
  // The send that arrives when the selection starts has words that arrive after it ends.
  ArrivesAfterWindow,
  // A send aimed in one direction does not point towards a tile that receives it.
  WrongDirection,
  // A send arrives at no tile whose multiplexer selects the sender when its first word arrives.
  Unreceived,
};

// Where a check failed: the tile whose stream shows the fault (the receiver for a selection, the
// sender for a send), the word's position in that stream, and the cycle of the event.
struct EpochFault {
  EpochFaultKind kind = EpochFaultKind::MalformedStream;
  std::uint16_t tile = 0;
  std::uint64_t word = 0;
  std::uint64_t cycle = 0;

  bool operator==(const EpochFault&) const = default;
};

// A sentence naming the fault, its tile, word and cycle.
std::string describe(const EpochFault& fault);

// The first fault of the epoch, in the order: stream structure and horizon (streams in the
// given order), then selections (by receiver stream, in word order), then sends nobody receives.
// Timing: a word's advance counts from the cycle the word starts; a send or send-off issues one
// word per cycle of its advance; a selection takes effect on the last cycle of its
// multiplexer-selecting word and lasts until the tile's next selection or its stream's end, so
// one tile's selection windows follow each other and never overlap; a word issued at cycle t
// reaches a receiver's multiplexer at t + time_to_mux(sender, receiver). A selection of a sender
// (any selector but the idle one) receives the sender's run of words whose first word arrives on
// the selection's first cycle; the whole run must arrive before the window closes.
// Not checked, as nothing fixes their timing: when the receive-address words store what arrives
// (and whether their address is set), the trailing delays, and words of another run that arrive
// while a window is still open after its own run.
// Runs in O(n log n) over the words.
std::expected<void, EpochFault> check_epoch(const Topology& topology,
                                            std::span<const TileStream> streams,
                                            std::uint64_t estimated_cycles);

}  // namespace vesk::exchange
