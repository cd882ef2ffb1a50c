/*
 * Parses the options of the check binary, picks registered checks by name, and either lists them
 * or runs them on several threads and reports the results. run_main turns argv into strings,
 * parse_runner_options fills the options, and run_checks selects, runs and prints. Worker threads
 * share one atomic counter that hands out indices into the chosen list. Each index is taken once,
 * so each failure slot has a single writer and nothing else needs locking. The exit code is 0 for
 * help, a listing or all checks passing, 1 when any check fails and 2 for bad arguments.
 */
#include "vesk/checks/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <optional>
#include <thread>

namespace vesk::checks {
namespace {

constexpr std::string_view USAGE =
    "usage: vesk-checks [FILTER...] [--exact] [--skip TEXT]... [--list] [--test-threads N]\n"
    "  FILTER           run the checks whose name contains FILTER (all when none is given)\n"
    "  --exact          FILTER must equal the whole name\n"
    "  --skip TEXT      leave out the checks whose name contains TEXT\n"
    "  --list           print the selected names and run nothing\n"
    "  --test-threads N run N checks at once (default: the machine's hardware threads)\n"
    "example: vesk-checks lowering --skip randomized\n";

// A skip match wins over every filter. With "lowering --skip randomized", a name holding both
// texts is dropped. With --exact only filters must equal the whole name; skips still match any
// substring.
bool selected(std::string_view name, const RunnerOptions& options) {
  for (const auto& skip : options.skips) {
    if (name.find(skip) != std::string_view::npos) {
      return false;
    }
  }
  if (options.filters.empty()) {
    return true;
  }
  return std::ranges::any_of(options.filters, [&](const std::string& filter) {
    return options.exact ? name == filter : name.find(filter) != std::string_view::npos;
  });
}

// The failure message of a check, or nothing when it passed. Every exception counts as a failure
// of this check alone, so one broken check never stops the others.
std::optional<std::string> run_one(const CheckEntry& entry) {
  try {
    entry.run();
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

}  // namespace

ParsedOptions parse_runner_options(std::span<const std::string> arguments) {
  ParsedOptions parsed;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Consumes the next argument by advancing i, so "--skip x" takes two entries. Returns null
    // when the option is the last argument.
    auto value = [&]() -> const std::string* {
      return i + 1 < arguments.size() ? &arguments[++i] : nullptr;
    };
    if (argument == "--exact") {
      parsed.options.exact = true;
    } else if (argument == "--list") {
      parsed.options.list = true;
    } else if (argument == "--help" || argument == "-h") {
      parsed.help = true;
    } else if (argument == "--skip") {
      const std::string* text = value();
      if (text == nullptr) {
        parsed.error = "--skip needs a text";
        return parsed;
      }
      parsed.options.skips.push_back(*text);
    } else if (argument == "--test-threads") {
      const std::string* text = value();
      unsigned threads = 0;
      if (text == nullptr) {
        parsed.error = "--test-threads needs a number";
        return parsed;
      }
      // from_chars accepts no sign or leading space. A value past unsigned range sets an error
      // code. "4x" stops early and fails the end check, and "0" is refused because 0 means the
      // default thread count.
      auto [end, code] = std::from_chars(text->data(), text->data() + text->size(), threads);
      if (code != std::errc{} || end != text->data() + text->size() || threads == 0) {
        parsed.error = fmt::format("--test-threads needs a positive number, found '{}'", *text);
        return parsed;
      }
      parsed.options.threads = threads;
    } else if (argument.starts_with("--")) {
      parsed.error = fmt::format("unknown option '{}'", argument);
      return parsed;
    } else {
      parsed.options.filters.push_back(argument);
    }
  }
  return parsed;
}

int run_checks(std::span<const CheckEntry> checks, const RunnerOptions& options, std::FILE* out) {
  std::vector<const CheckEntry*> chosen;
  for (const auto& entry : checks) {
    if (selected(entry.name, options)) {
      chosen.push_back(&entry);
    }
  }
  // Used only for the "filtered out" count in the summary.
  const std::size_t filtered_out = checks.size() - chosen.size();

  if (options.list) {
    for (const auto* entry : chosen) {
      fmt::print(out, "{}\n", entry->name);
    }
    return 0;
  }

  fmt::print(out, "running {} checks\n", chosen.size());
  std::vector<std::optional<std::string>> failures(chosen.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // Each post-increment gives a distinct index; a thread stops once the counter passes the end.
    for (std::size_t i = next++; i < chosen.size(); i = next++) {
      failures[i] = run_one(*chosen[i]);
    }
  };
  // hardware_concurrency may report 0. The clamp below turns that into 1 and also caps the count
  // at the number of checks. With 0 checks chosen, one worker runs and finds nothing.
  unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
  threads = std::max(1U, std::min<unsigned>(threads, static_cast<unsigned>(chosen.size())));
  {
    // The calling thread works as well, so only threads - 1 are started. The jthreads join when
    // this block ends, so every failure slot is written before the report reads it.
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) {
      pool.emplace_back(worker);
    }
    worker();
  }

  // Results are reported in registry order, whatever order the threads finished in.
  std::size_t failed = 0;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (failures[i]) {
      ++failed;
      fmt::print(out, "check {} ... FAILED\n", chosen[i]->name);
    } else {
      fmt::print(out, "check {} ... ok\n", chosen[i]->name);
    }
  }
  if (failed != 0) {
    fmt::print(out, "\nfailures:\n");
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (failures[i]) {
        fmt::print(out, "---- {} ({}:{}) ----\n{}\n", chosen[i]->name, chosen[i]->site.file_name(),
                   chosen[i]->site.line(), *failures[i]);
      }
    }
  }
  fmt::print(out, "\n{} passed, {} failed, {} filtered out\n", chosen.size() - failed, failed,
             filtered_out);
  return failed == 0 ? 0 : 1;
}

int run_main(std::span<const CheckEntry> checks, int argc, char** argv) {
  // Drops argv[0]. With argc 0 the range is empty.
  std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  ParsedOptions parsed = parse_runner_options(arguments);
  if (parsed.help) {
    fmt::print("{}", USAGE);
    return 0;
  }
  if (!parsed.error.empty()) {
    fmt::print(stderr, "vesk-checks: {}\n{}", parsed.error, USAGE);
    return 2;
  }
  return run_checks(checks, parsed.options, stdout);
}

}  // namespace vesk::checks
