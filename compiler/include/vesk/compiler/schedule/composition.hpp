// Composition of separately planned schedules: a child schedule is appended behind a parent's
// phases, with every phase-relative number of the child shifted by the parent's phase count.
#pragma once

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler {

// Appends `child` to `parent`. Every child lifetime except the whole-program [0, OPEN_END) is
// shifted by the parent's phase count (an open end stays open), as are staging phases and
// compute-phase operation ids; then the child's allocations and phases are moved to the end of
// the parent's (leaving the child's lists empty), and `peak_sram` keeps the larger value per tile.
// Layouts are not copied and tensor ids are not renumbered.
// Requires: the child's tensor ids do not collide with the parent's.
// Errors: different tile counts (both left unchanged); a shift that overflows 64 bits ("allocation
// phase overflow", "staging phase overflow", "operation ID overflow"), which leaves the child
// partly shifted and the parent unchanged.
Result<void> append_child_schedule(Schedule& parent, Schedule& child);

}  // namespace vesk::compiler
