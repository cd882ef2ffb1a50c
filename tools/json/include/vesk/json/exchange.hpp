// JSON form of the exchange encoder's records: topologies ("kelda" or an explicit table),
// point-to-point and multicast plans, and the per-tile program builder. A row is an array of
// nine integers and a stream an array of integers, through the generic codecs.
#pragma once

#include "vesk/exchange/epoch_check.hpp"
#include "vesk/exchange/exchange_plan.hpp"
#include "vesk/exchange/program_builder.hpp"
#include "vesk/exchange/topology.hpp"
#include "vesk/json/codec.hpp"

namespace vesk::json {

// The string "kelda" for the board's own table, otherwise {"logical_to_physical": [...]}.
template <>
struct Codec<exchange::Topology> {
  static std::string describe(Glossary& glossary);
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

template <>
struct EnumNames<exchange::EpochFaultKind> {
  using K = exchange::EpochFaultKind;
  static constexpr std::array values{
      std::pair{K::UnknownTile, std::string_view("UnknownTile")},
      std::pair{K::MalformedStream, std::string_view("MalformedStream")},
      std::pair{K::PastHorizon, std::string_view("PastHorizon")},
      std::pair{K::UnknownSender, std::string_view("UnknownSender")},
      std::pair{K::NoArrival, std::string_view("NoArrival")},
      std::pair{K::ArrivesAfterWindow, std::string_view("ArrivesAfterWindow")},
      std::pair{K::WrongDirection, std::string_view("WrongDirection")},
      std::pair{K::Unreceived, std::string_view("Unreceived")},
  };
};

template <>
struct RecordFields<exchange::EpochFault> {
  using R = exchange::EpochFault;
  static constexpr std::tuple fields{Field{"kind", &R::kind}, Field{"tile", &R::tile},
                                     Field{"word", &R::word}, Field{"cycle", &R::cycle}};
};

}  // namespace vesk::json
