// The check runner: selects checks by name from the command line, runs them on several threads,
// reports each as "ok" or "FAILED" with its message, and ends with a summary line.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "vesk/checks/registry.hpp"

namespace vesk::checks {

struct RunnerOptions {
  std::vector<std::string> filters;  // a check runs when its name contains any filter
  std::vector<std::string> skips;    // ... and none of these
  bool exact = false;                // filters must equal the name
  bool list = false;                 // print the selected names instead of running
  unsigned threads = 0;              // 0: the machine's hardware threads
};

// Options from the command line; on a bad argument, an error text instead.
struct ParsedOptions {
  RunnerOptions options;
  std::string error;
  bool help = false;
};
ParsedOptions parse_runner_options(std::span<const std::string> arguments);

// Runs the selected checks and returns the process exit status (0 when none failed).
int run_checks(std::span<const CheckEntry> checks, const RunnerOptions& options, std::FILE* out);

// The whole command line: parses it, then runs or lists.
int run_main(std::span<const CheckEntry> checks, int argc, char** argv);

}  // namespace vesk::checks
