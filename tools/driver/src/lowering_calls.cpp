/*
 * Makes schedule lowering callable from the driver by name: lowering a schedule's exchanges or
 * tile programs against a topology, with or without an allocation index, and querying or checking
 * a lowered epoch. Each entry decodes its arguments, calls one compiler function and wraps the
 * result. The three schedule-lowering entries share options_of for their optional options
 * argument.
 */
#include <vector>

#include "answers.hpp"
#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/compiler/memory/allocation_index.hpp"
#include "vesk/json/exchange.hpp"
#include "vesk/json/lowering.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::driver {
namespace {

using compiler::LoweringOptions;
using compiler::Schedule;
using exchange::Topology;

// The optional `options` argument of the lowering calls; the default options when it is left out.
LoweringOptions options_of(Arguments& a) {
  // LoweringOptions{} value-initializes the options, so leaving the argument out is the same as
  // passing default-constructed options.
  return a.get_or("options", LoweringOptions{});
}

const auto CALLS = std::to_array<Call>({
    {"LoweredExchangeEpoch::row_for", "epoch, tile",
     [](Arguments& a) {
       // row_for runs on a temporary epoch, and its result is wrapped before that epoch is
       // destroyed at the end of the statement.
       return answer_of(
           a.get<compiler::LoweredExchangeEpoch>("epoch").row_for(a.get<compiler::TileId>("tile")));
     }},
    {"Schedule::lower_exchanges", "schedule, topology, options (optional)",
     [](Arguments& a) {
       const auto schedule = a.get<Schedule>("schedule");
       const auto topology = a.get<Topology>("topology");
       return answer_of(schedule.lower_exchanges(topology, options_of(a)));
     }},
    // The index is passed as the allocation list it is built over.
    {"Schedule::lower_exchanges_with_index",
     "schedule, topology, allocation_index, options (optional)",
     [](Arguments& a) {
       const auto schedule = a.get<Schedule>("schedule");
       const auto topology = a.get<Topology>("topology");
       // The AllocationIndex is built from this list inside the call expression and lives only
       // until the end of that statement.
       const auto allocations = a.get<std::vector<compiler::Allocation>>("allocation_index");
       return answer_of(schedule.lower_exchanges_with_index(
           topology, compiler::AllocationIndex(allocations), options_of(a)));
     }},
    {"Schedule::lower_tile_programs", "schedule, topology, options (optional)",
     [](Arguments& a) {
       const auto schedule = a.get<Schedule>("schedule");
       const auto topology = a.get<Topology>("topology");
       return answer_of(schedule.lower_tile_programs(topology, options_of(a)));
     }},
    {"busiest_tile_words", "epoch",
     [](Arguments& a) {
       return answer_of(
           compiler::busiest_tile_words(a.get<compiler::LoweredExchangeEpoch>("epoch")));
     }},
    {"check_lowered_epoch", "topology, epoch",
     [](Arguments& a) {
       const auto topology = a.get<Topology>("topology");
       return answer_of(
           compiler::check_lowered_epoch(topology, a.get<compiler::LoweredExchangeEpoch>("epoch")));
     }},
});

}  // namespace

// CALLS is a namespace-scope constant, so the returned span never dangles.
std::span<const Call> lowering_calls() {
  return CALLS;
}

}  // namespace vesk::driver
