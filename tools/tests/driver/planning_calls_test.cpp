// The planning toolkit's calls: each answer against the documented formula or text, written out
// here, so that the driver and the toolkit must agree on the packed words and the error texts.
#include <gtest/gtest.h>

#include <string>

#include "vesk/driver/calls.hpp"

namespace vesk::driver {
namespace {

struct Case {
  const char* request;
  const char* pointer;  // into the answer; "" for the whole answer
  const char* expected;
};

TEST(PlanningCalls, AnswerAsDocumented) {
  const std::string schedule_with_tensor_41 =
      R"({"layouts":[],"phases":[],"tile_count":1,"peak_sram":{},"allocations":[{"tensor":41,)"
      R"("tile":0,"address":256,"size":32,"live_from":0,"live_until":1,"kind":{"kind":"Home"}}]})";
  const std::string first_above = R"({"call":"TensorNumbering::first_above","args":{"schedule":)" +
                                  schedule_with_tensor_41 +
                                  R"(,"overflow_message":"MLP tensor ID overflow"}})";
  const Case cases[] = {
      // 6 workers: 20 units are 3 each, and the first 2 take one more.
      {R"({"call":"worker_split","args":{"units":20}})", "", R"({"result":[20,3,2]})"},
      // 100 rows over 6 workers (16 each, 4 left) in 5 groups: 16 | 5 << 16 = 327696.
      {R"({"call":"worker_split_rows","args":{"rows":100,"groups":5}})", "",
       R"({"result":[100,327696,4]})"},
      // 7 rows in 4 panels: 7 | 4 << 16 = 262151.
      {R"({"call":"pack_c16_reblock_count","args":{"copy_rows":7,"panels":4}})", "",
       R"({"result":262151})"},
      {R"({"call":"check_input_tile","args":{"tile":3,"tile_count":4,"what":"GeLU source block"}})",
       "", R"({"result":null})"},
      {R"({"call":"check_input_tile","args":{"tile":4,"tile_count":4,"what":"GeLU source block"}})",
       "/error/message", R"("GeLU source block tile 4 is outside the schedule's 4 tiles")"},
      {first_above.c_str(), "", R"({"result":42})"},
  };
  for (const Case& c : cases) {
    const Answer answer = driver::answer(Json::parse(c.request));
    ASSERT_FALSE(answer.request_error) << answer.problem << "\nin " << c.request;
    const Json got = std::string(c.pointer).empty() ? answer.json
                                                    : answer.json.at(Json::json_pointer(c.pointer));
    EXPECT_EQ(got, Json::parse(c.expected)) << c.request << "\nanswered " << answer.json.dump();
  }
}

}  // namespace
}  // namespace vesk::driver
