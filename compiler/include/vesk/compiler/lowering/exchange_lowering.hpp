// Exchange lowering: every exchange phase of a schedule becomes one epoch of conflict-free slots
// on a single timeline, with encoded, address-patched rows per group and one finished instruction
// stream per taking-part tile; and every tile gets its complete program of exchange streams and
// address-resolved kernel launches. The entry points are members of `Schedule`:
//
//   Schedule::lower_exchanges(topology)
//   Schedule::lower_exchanges_with_index(topology, allocation_index)
//   Schedule::lower_tile_programs(topology)
//
// each also with `LoweringOptions` as a last argument.
#pragma once

#include "vesk/compiler/lowering/lowered_exchange.hpp"
#include "vesk/compiler/lowering/lowering_options.hpp"
#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/compiler/memory/allocation_index.hpp"
#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/exchange/topology.hpp"
