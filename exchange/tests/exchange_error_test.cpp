/*
 * Checks, for one error of each kind, the exact display sentence and debug form, so any change to
 * ExchangeError's texts shows up here.
 */
#include "vesk/exchange/exchange_error.hpp"

#include <gtest/gtest.h>

namespace vesk::exchange {
namespace {

TEST(ExchangeError, DisplayAndDebugTexts) {
  struct Case {
    ExchangeError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {ExchangeError::tile(1472), "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(5000), "exchange count 5000 is outside 1..=4148", "Count(5000)"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule("sender delay"), "exchange schedule is not encodable: sender delay",
       "Schedule(\"sender delay\")"},
      {ExchangeError::address(254), "tile address 0xfe is not encodable", "Address(254)"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable",
       "HostPacket"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace vesk::exchange
