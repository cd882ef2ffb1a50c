/*
 * Turns schedule records into one-line debug text with fmt: allocation kinds, allocations and
 * exchange transfers. It also names each sharding mode. Doubled braces in the format strings print
 * literal braces around each record's fields.
 */
#include "vesk/compiler/schedule/schedule.hpp"

#include <fmt/format.h>

namespace vesk::compiler {

std::string debug_string(const AllocationKind& kind) {
  switch (kind.variant) {
    case AllocationKind::Variant::Home:
      return "Home";
    case AllocationKind::Variant::HomeAlias:
      // One payload field serves two kinds: it holds the aliased source tensor here and the
      // exchange phase for staging, and Home ignores it.
      return fmt::format("HomeAlias {{ source: TensorId({}) }}", kind.payload);
    case AllocationKind::Variant::ExchangeStaging:
      return fmt::format("ExchangeStaging {{ phase: {} }}", kind.payload);
  }
  // Reached only when variant holds a value outside the enumerators, since every case above
  // returns.
  return "Unknown";
}

std::string debug_string(const Allocation& a) {
  return fmt::format(
      "Allocation {{ tensor: TensorId({}), tile: {}, address: {}, size: {}, live_from: {}, "
      "live_until: {}, kind: {} }}",
      a.tensor, a.tile, a.address, a.size, a.live_from, a.live_until, debug_string(a.kind));
}

std::string debug_string(const Transfer& t) {
  return fmt::format(
      "Transfer {{ source_tile: {}, destination_tile: {}, tensor: TensorId({}), bytes: {} }}",
      t.source_tile, t.destination_tile, t.tensor, t.bytes);
}

std::string_view sharding_name(Sharding sharding) {
  switch (sharding) {
    case Sharding::Replicated:
      return "Replicated";
    case Sharding::Rows:
      return "Rows";
    case Sharding::Columns:
      return "Columns";
    case Sharding::Heads:
      return "Heads";
  }
  return "Unknown";
}

}  // namespace vesk::compiler
