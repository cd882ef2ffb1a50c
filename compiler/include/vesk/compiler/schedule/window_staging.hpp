// The live-window refusal now lives with the staging cursors in planning/window_staging.hpp; this
// header only forwards there for the one planner source not yet moved onto the toolkit, and goes
// when that source includes the toolkit header itself.
#pragma once

#include "vesk/compiler/planning/window_staging.hpp"
