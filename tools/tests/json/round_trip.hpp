// The round-trip expectation of the record tests: a value written, printed, parsed and read back
// must equal the original.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "vesk/json/codec.hpp"

namespace vesk::json {

template <class T>
void expect_round_trip(const T& value) {
  const std::string text = to_json(value).dump();
  const auto back = from_json<T>(Json::parse(text));
  ASSERT_TRUE(back.has_value()) << back.error().display() << "\nin " << text;
  EXPECT_EQ(*back, value) << text;
}

}  // namespace vesk::json
