// Requests written out beside the answers the documentation gives for them, and the expectation
// that checks a table of them; shared by the call tests of every area.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "vesk/driver/calls.hpp"

namespace vesk::driver {

struct Case {
  std::string request;
  // Compared with the value at `pointer` in the answer (the whole answer when empty).
  std::string pointer;
  std::string expected;
};

inline void expect_answers(std::span<const Case> cases) {
  for (const Case& c : cases) {
    const Answer answer = driver::answer(Json::parse(c.request));
    EXPECT_FALSE(answer.request_error) << answer.problem << "\nin " << c.request;
    const Json got = answer.json.value(Json::json_pointer(c.pointer), Json());
    EXPECT_EQ(got, Json::parse(c.expected)) << c.request;
  }
}

}  // namespace vesk::driver
