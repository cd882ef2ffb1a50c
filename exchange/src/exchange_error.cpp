/*
 * Turns an ExchangeError into text in two ways. display writes a sentence for the user, filling in
 * the offending value or reason. debug writes a compact form built from kind_name: the bare kind
 * name, or the name followed by its value or quoted reason in parentheses.
 */
#include "vesk/exchange/exchange_error.hpp"

#include <fmt/format.h>

#include "vesk/exchange/limits.hpp"

namespace vesk::exchange {

std::string_view kind_name(ExchangeError::Kind kind) {
  switch (kind) {
    case ExchangeError::Kind::Tile:
      return "Tile";
    case ExchangeError::Kind::DuplicateTile:
      return "DuplicateTile";
    case ExchangeError::Kind::Count:
      return "Count";
    case ExchangeError::Kind::ReceiverSet:
      return "ReceiverSet";
    case ExchangeError::Kind::Schedule:
      return "Schedule";
    case ExchangeError::Kind::Address:
      return "Address";
    case ExchangeError::Kind::HostPacket:
      return "HostPacket";
  }
  // Every listed kind returns inside the switch, so only a value outside the enumerators gets
  // here.
  return "Unknown";
}

std::string ExchangeError::display() const {
  switch (kind) {
    case Kind::Tile:
      return fmt::format("logical tile {} is out of range", value);
    case Kind::DuplicateTile:
      return "exchange endpoints must be distinct";
    case Kind::Count:
      // The upper bound printed is MAX_TRANSFER_WORDS, so this text follows that limit.
      return fmt::format("exchange count {} is outside 1..={}", value, MAX_TRANSFER_WORDS);
    case Kind::ReceiverSet:
      return "invalid multicast receiver set";
    case Kind::Schedule:
      return fmt::format("exchange schedule is not encodable: {}", reason);
    case Kind::Address:
      // The address is printed in hex, so 254 appears as 0xfe.
      return fmt::format("tile address 0x{:x} is not encodable", value);
    case Kind::HostPacket:
      return "host exchange address or length is not encodable";
  }
  return "unknown exchange error";
}

std::string ExchangeError::debug() const {
  switch (kind) {
    case Kind::Tile:
    case Kind::Count:
    case Kind::Address:
      // These three kinds keep their number in value, giving for example Tile(1472); Schedule
      // quotes reason instead.
      return fmt::format("{}({})", kind_name(kind), value);
    case Kind::Schedule:
      return fmt::format("Schedule(\"{}\")", reason);
    case Kind::DuplicateTile:
    case Kind::ReceiverSet:
    case Kind::HostPacket:
      return std::string(kind_name(kind));
  }
  return "Unknown";
}

}  // namespace vesk::exchange
