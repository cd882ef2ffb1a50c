// The human-readable account of a schedule behind `vesk summary`: its tiles and phases, the
// transfers and bytes they move, its allocations by kind, the spread of peak SRAM over the tiles
// and, when the schedule lowers on the Kelda board, the exchange cost of every phase.
#pragma once

#include <expected>
#include <string>

#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/json/codec.hpp"

namespace vesk::driver {

// The first value in `document`, depth first in document order, that has the fields of a
// schedule: the document itself, or a schedule inside an answer or a record that holds one.
const json::Json* find_schedule(const json::Json& document);

// The table for one schedule, one line per measure; the exchange cost comes from lowering the
// schedule on the Kelda board, or the table says why it could not be lowered.
std::string summary_table(const compiler::Schedule& schedule);

// Finds, reads and describes the schedule in `document`; the error says why there is none.
std::expected<std::string, std::string> summarize(const json::Json& document);

}  // namespace vesk::driver
