// Proves from a schedule alone that every kernel and every transfer reads data that is still live
// and was written before it is read: the guard against a planner that ends a lifetime too early or
// reads a copy that nothing delivered, faults that allocation validation cannot see.
// `Schedule::check_dataflow` is declared with `Schedule` and implemented beside this header.
#pragma once

#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler {

// The model, per (tensor, tile):
//
// Storage. Each allocation of the tensor on the tile is one storage with a window of phases:
// - `Home` and `HomeAlias` over [live_from, live_until); with an empty lifetime
//   (live_from == live_until == q) it is a phase-local view or scratch, usable in phase q alone;
// - `ExchangeStaging { phase: E }` is filled by exchange phase E and read by the compute phases q
//   with live_from < q <= live_until (a block staged over [E, E + 1) is read by compute phase E +
//   1), and by later exchange phases q with max(live_from, E + 1) <= q < live_until (forwarding).
//
// Writes. A compute command writes its `output` on its tile into the first home-addressed storage
// of the tensor live in that phase; a transfer writes its tensor on its destination tile into the
// staging filled by that exchange phase, or failing one, into the first storage live in the phase.
// A write through a `HomeAlias` is also a write of its source's home storage live on that tile.
//
// Reads. A compute command reads each input on its tile from the first staging that the phase
// reads (see above), or else from a home-addressed storage live in the phase; a transfer reads its
// tensor on its source tile from a live home-addressed storage or a forwarded staging, or (a relay)
// from the staging that the same exchange phase fills. The read is sound when that storage was
// written before: by an earlier phase, or by an earlier command of the same compute phase (a
// compute phase's commands run in list order; the reads of an exchange phase come before its
// writes, but for relays). A `HomeAlias` that nothing wrote through reads what its source's live
// home storage on that tile holds.
//
// Given data. A home-addressed storage live from phase 0 holds given data (inputs, weights,
// resident parameters) unless some compute command writes the tensor on that tile without reading
// it; a command that reads and writes the same tensor updates it in place, so given data may be
// updated in place.
//
// The first fault in phase order (then command or transfer order) is reported as a `Graph` error
// "dataflow: tensor {T} on tile {t} in phase {p} ({the command or transfer}): {fault}", the fault
// being one of "read after its storage ended", "read outside its storage" (nothing of the tensor
// was ever live there before), "read before anything wrote it" and "written outside its storage".
// Linear in the size of the schedule: one pass over the allocations and one over the phases.

}  // namespace vesk::compiler
