// The error type of the whole exchange encoder. Every encoder function that can fail returns an
// `ExchangeResult`; the compiler wraps these errors unchanged into its own error type.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vesk::exchange {

struct ExchangeError {
  // In declaration order; the names are also the debug form of each variant.
  enum class Kind : std::uint8_t {
    Tile,           // value: the 16-bit logical tile out of range
    DuplicateTile,  // no payload
    Count,          // value: the 32-bit word count outside 1..=MAX_TRANSFER_WORDS
    ReceiverSet,    // no payload
    Schedule,       // reason: a fixed text naming why the schedule cannot be encoded
    Address,        // value: the 32-bit byte address that cannot be encoded
    HostPacket,     // no payload
  };

  Kind kind = Kind::DuplicateTile;
  std::uint32_t value = 0;
  // Always a string literal, so comparing and copying it never allocates.
  std::string_view reason;

  static ExchangeError tile(std::uint16_t logical) { return {Kind::Tile, logical, {}}; }
  static ExchangeError duplicate_tile() { return {Kind::DuplicateTile, 0, {}}; }
  static ExchangeError count(std::uint32_t words) { return {Kind::Count, words, {}}; }
  static ExchangeError receiver_set() { return {Kind::ReceiverSet, 0, {}}; }
  static ExchangeError schedule(std::string_view reason) { return {Kind::Schedule, 0, reason}; }
  static ExchangeError address(std::uint32_t byte_address) {
    return {Kind::Address, byte_address, {}};
  }
  static ExchangeError host_packet() { return {Kind::HostPacket, 0, {}}; }

  // "logical tile 1472 is out of range", "tile address 0xfe is not encodable", ...
  std::string display() const;
  // The variant name with its payload: "Tile(1472)", "Schedule(\"sender delay\")", "ReceiverSet".
  std::string debug() const;

  bool operator==(const ExchangeError&) const = default;
};

std::string_view kind_name(ExchangeError::Kind kind);

template <class T>
using ExchangeResult = std::expected<T, ExchangeError>;

}  // namespace vesk::exchange
