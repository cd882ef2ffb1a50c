// Requests written out beside the answers the documentation gives for them, and the expectation
// that checks a table of them; shared by the call tests of every area.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "vesk/driver/calls.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::driver {

struct Case {
  std::string request;
  // Compared with the value at `pointer` in the answer (the whole answer when empty).
  std::string pointer;
  std::string expected;
};

// A planner's schedule, carried back through its JSON form, still reads only live, written data.
inline void expect_planned_schedule_sound(const Json& request, const Answer& answer) {
  const std::string call = request.value("call", "");
  if (!call.starts_with("plan_") && call.find("::plan_") == std::string::npos) {
    return;
  }
  const Json* schedule = nullptr;
  if (answer.json.contains("result") && answer.json["result"].is_object() &&
      answer.json["result"].contains("schedule")) {
    schedule = &answer.json["result"]["schedule"];
  }
  if (schedule == nullptr) {
    return;
  }
  const auto read = json::from_json<compiler::Schedule>(*schedule, "schedule");
  ASSERT_TRUE(read.has_value()) << call;
  const auto sound = read->check_dataflow();
  EXPECT_TRUE(sound.has_value()) << call << ": " << sound.error().display();
}

inline void expect_answers(std::span<const Case> cases) {
  for (const Case& c : cases) {
    const Answer answer = driver::answer(Json::parse(c.request));
    EXPECT_FALSE(answer.request_error) << answer.problem << "\nin " << c.request;
    expect_planned_schedule_sound(Json::parse(c.request), answer);
    const Json got = answer.json.value(Json::json_pointer(c.pointer), Json());
    EXPECT_EQ(got, Json::parse(c.expected)) << c.request;
  }
}

}  // namespace vesk::driver
