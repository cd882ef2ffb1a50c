/*
 * Registers schedule-level checks and composition as named driver calls. Each handler decodes its
 * arguments from `Arguments` and returns `answer_of` the result. The only call that changes its
 * inputs, `append_child_schedule`, also reports both schedules afterwards.
 */
#include <vector>

#include "answers.hpp"
#include "vesk/compiler/planning/tensor_numbering.hpp"
#include "vesk/compiler/planning/tile_checks.hpp"
#include "vesk/compiler/planning/window_staging.hpp"
#include "vesk/compiler/schedule/composition.hpp"
#include "vesk/compiler/schedule/dataflow_check.hpp"
#include "vesk/compiler/schedule/schedule_validation.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::driver {
namespace {

using compiler::Schedule;
using json::to_json;

const auto CALLS = std::to_array<Call>({
    {"Schedule::validate_allocations", "schedule",
     [](Arguments& a) { return answer_of(a.get<Schedule>("schedule").validate_allocations()); }},
    {"Schedule::check_dataflow", "schedule",
     [](Arguments& a) { return answer_of(a.get<Schedule>("schedule").check_dataflow()); }},
    {"check_exchange_window_free", "schedule, staging",
     [](Arguments& a) {
       // The schedule is only read here, so it is kept `const`.
       const auto schedule = a.get<Schedule>("schedule");
       return answer_of(
           compiler::check_exchange_window_free(schedule, a.get<std::string>("staging")));
     }},
    {"check_input_tile", "tile, tile_count, what",
     [](Arguments& a) {
       // The tile count bounds the tile, and "what" is the text a failing check uses.
       return answer_of(compiler::planning::check_input_tile(a.get<compiler::TileId>("tile"),
                                                             a.get<std::uint16_t>("tile_count"),
                                                             a.get<std::string>("what")));
     }},
    {"TensorNumbering::first_above", "schedule, overflow_message",
     [](Arguments& a) {
       const auto schedule = a.get<Schedule>("schedule");
       // The overflow message is passed through for the numbering helper to use when it runs out
       // of values.
       return answer_of(compiler::planning::TensorNumbering::first_above(
           schedule, a.get<std::string>("overflow_message")));
     }},
    {"append_child_schedule", "parent, child",
     [](Arguments& a) {
       // Both schedules are mutable locals because the composition takes them as arguments it may
       // change.
       auto parent = a.get<Schedule>("parent");
       auto child = a.get<Schedule>("child");
       const auto done = compiler::append_child_schedule(parent, child);
       // Both parent and child are reported back, so the caller sees whatever the composition did
       // to either one.
       return changed(answer_of(done), {{"parent", to_json(parent)}, {"child", to_json(child)}});
     }},
    {"validate_transfers", "transfers",
     [](Arguments& a) {
       // The transfers are checked as a bare list, with no surrounding schedule.
       return answer_of(
           compiler::validate_transfers(a.get<std::vector<compiler::Transfer>>("transfers")));
     }},
});

}  // namespace

std::span<const Call> schedule_calls() {
  return CALLS;
}

}  // namespace vesk::driver
