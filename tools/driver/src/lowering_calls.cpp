#include <vector>

#include "answers.hpp"
#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/compiler/memory/allocation_index.hpp"
#include "vesk/json/exchange.hpp"
#include "vesk/json/lowering.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::driver {
namespace {

using compiler::Schedule;
using exchange::Topology;

const auto CALLS = std::to_array<Call>({
    {"LoweredExchangeEpoch::row_for", "epoch, tile",
     [](Arguments& a) {
       return answer_of(
           a.get<compiler::LoweredExchangeEpoch>("epoch").row_for(a.get<compiler::TileId>("tile")));
     }},
    {"Schedule::lower_exchanges", "schedule, topology",
     [](Arguments& a) {
       return answer_of(a.get<Schedule>("schedule").lower_exchanges(a.get<Topology>("topology")));
     }},
    // The index is passed as the allocation list it is built over.
    {"Schedule::lower_exchanges_with_index", "schedule, topology, allocation_index",
     [](Arguments& a) {
       const auto schedule = a.get<Schedule>("schedule");
       const auto topology = a.get<Topology>("topology");
       const auto allocations = a.get<std::vector<compiler::Allocation>>("allocation_index");
       return answer_of(
           schedule.lower_exchanges_with_index(topology, compiler::AllocationIndex(allocations)));
     }},
    {"Schedule::lower_tile_programs", "schedule, topology",
     [](Arguments& a) {
       return answer_of(
           a.get<Schedule>("schedule").lower_tile_programs(a.get<Topology>("topology")));
     }},
});

}  // namespace

std::span<const Call> lowering_calls() {
  return CALLS;
}

}  // namespace vesk::driver
