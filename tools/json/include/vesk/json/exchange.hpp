// JSON form of the exchange encoder's records: topologies ("kelda" or an explicit table),
// point-to-point and multicast plans, and the per-tile program builder. A row is an array of
// nine integers and a stream an array of integers, through the generic codecs.
#pragma once

#include "vesk/exchange/exchange_plan.hpp"
#include "vesk/exchange/program_builder.hpp"
#include "vesk/exchange/topology.hpp"
#include "vesk/json/codec.hpp"

namespace vesk::json {

// The string "kelda" for the board's own table, otherwise {"logical_to_physical": [...]}.
template <>
struct Codec<exchange::Topology> {
  static Json write(const exchange::Topology& topology);
  static exchange::Topology read(const Json& value, const Path& path);
};

template <>
struct RecordFields<exchange::Plan> {
  using R = exchange::Plan;
  static constexpr std::tuple fields{Field{"sender", &R::sender}, Field{"receiver", &R::receiver}};
};

template <>
struct RecordFields<exchange::MulticastPlan> {
  using R = exchange::MulticastPlan;
  static constexpr std::tuple fields{Field{"sender", &R::sender},
                                     Field{"receivers", &R::receivers}};
};

template <>
struct RecordFields<exchange::PlanProgramBuilder> {
  using R = exchange::PlanProgramBuilder;
  static constexpr std::tuple fields{Field{"words", &R::words},
                                     Field{"event_cycles", &R::event_cycles}};
};

}  // namespace vesk::json
