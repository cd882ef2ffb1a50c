// vesk: calls the library's functions on JSON requests and summarises schedules.
//
//   vesk call [--pretty] [FILE]   answers one request or an array of requests
//   vesk call --list              lists every call with its parameters
//   vesk summary [FILE]           prints a table describing a schedule
//
// Exit status: 0 on success (a library error is a valid answer), 1 when the input or a request
// is malformed, 2 for a wrong command line.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/driver/calls.hpp"
#include "vesk/driver/summary.hpp"

namespace {

using vesk::driver::Json;

constexpr int EXIT_INPUT = 1;
constexpr int EXIT_USAGE = 2;

constexpr std::string_view MAIN_HELP = R"(usage: vesk COMMAND [OPTIONS] [FILE]

Calls the Vesk compiler library on JSON requests and summarises schedules.

commands:
  call      answer one request or an array of requests (see vesk call --help)
  summary   print a table describing a schedule (see vesk summary --help)

FILE is read when given (or "-" for standard input), otherwise standard input.
)";

constexpr std::string_view CALL_HELP = R"(usage: vesk call [--pretty] [FILE]
       vesk call --list

Reads one request, or a JSON array of requests, and writes one answer per request, in order:
{"result": R} or {"error": {"kind": K, "message": M, "display": D}}.

A request names a library function and its arguments by parameter name; a method's receiver is
passed under the lower-case name of its type ("graph", "topology", "schedule", ...):
  {"call": "NAME", "args": {"PARAMETER": VALUE, ...}}

options:
  --pretty   indent the answers
  --list     list every call with its parameters

example:
  echo '{"call": "encoder_graph", "args": {"config": {"sequence": 32, "hidden": 64,
        "heads": 4, "feed_forward": 256}}}' | vesk call

A malformed request (not JSON, an unknown call, a missing or ill-formed argument) is answered with
an error of kind "Request", reported on standard error, and makes the exit status 1.
)";

constexpr std::string_view SUMMARY_HELP = R"(usage: vesk summary [FILE]

Reads a schedule, or any document holding one (such as the answer of a call that returns a
schedule), and prints its tiles, phases, transfers and bytes moved, allocations by kind, and the
peak SRAM per tile (minimum, median, maximum and the busiest tiles) and, when the schedule lowers
on the Kelda board, the exchange cost of every exchange phase and in total.

examples:
  vesk summary schedule.json
  echo '{"call": "compile", "args": {"graph": {...}, "options": {...}}}' | vesk call \
    | vesk summary
)";

std::optional<std::string> read_input(const std::string& file) {
  if (file.empty() || file == "-") {
    return std::string(std::istreambuf_iterator<char>(std::cin), {});
  }
  std::ifstream stream(file, std::ios::binary);
  if (!stream) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(stream), {});
}

// Reads and parses the input, reporting any failure on standard error.
std::optional<Json> parse_input(std::string_view command, const std::string& file) {
  const std::optional<std::string> text = read_input(file);
  if (!text) {
    std::cerr << "vesk " << command << ": cannot read " << file << "\n";
    return std::nullopt;
  }
  try {
    return Json::parse(*text);
  } catch (const Json::parse_error& error) {
    std::cerr << "vesk " << command << ": input is not JSON: " << error.what() << "\n";
    return std::nullopt;
  }
}

struct CommandLine {
  bool help = false;
  bool pretty = false;
  bool list = false;
  std::string file;
  std::string problem;
};

CommandLine parse_command_line(const std::vector<std::string_view>& arguments,
                               bool accepts_call_options) {
  CommandLine line;
  for (std::string_view argument : arguments) {
    if (argument == "--help" || argument == "-h") {
      line.help = true;
    } else if (accepts_call_options && argument == "--pretty") {
      line.pretty = true;
    } else if (accepts_call_options && argument == "--list") {
      line.list = true;
    } else if (argument.starts_with("-") && argument != "-") {
      line.problem = "unknown option ";
      line.problem += argument;
    } else if (line.file.empty()) {
      line.file = argument;
    } else {
      line.problem = "more than one FILE";
    }
  }
  return line;
}

int run_call(const CommandLine& line) {
  if (line.list) {
    for (const vesk::driver::Call& call : vesk::driver::calls()) {
      std::cout << call.name << "(" << call.parameters << ")\n";
    }
    return 0;
  }
  const std::optional<Json> input = parse_input("call", line.file);
  if (!input) {
    return EXIT_INPUT;
  }
  bool malformed = false;
  const auto answer_one = [&](const Json& request, std::optional<std::size_t> index) {
    vesk::driver::Answer answer = vesk::driver::answer(request);
    if (answer.request_error) {
      malformed = true;
      std::cerr << "vesk call: ";
      if (index) {
        std::cerr << "request " << *index << ": ";
      }
      std::cerr << answer.problem << "\n";
    }
    return std::move(answer.json);
  };
  Json output;
  if (input->is_array()) {
    output = Json::array();
    for (std::size_t index = 0; index < input->size(); ++index) {
      output.push_back(answer_one((*input)[index], index));
    }
  } else {
    output = answer_one(*input, std::nullopt);
  }
  std::cout << output.dump(line.pretty ? 2 : -1) << "\n";
  return malformed ? EXIT_INPUT : 0;
}

int run_summary(const CommandLine& line) {
  const std::optional<Json> input = parse_input("summary", line.file);
  if (!input) {
    return EXIT_INPUT;
  }
  const auto table = vesk::driver::summarize(*input);
  if (!table) {
    std::cerr << "vesk summary: " << table.error() << "\n";
    return EXIT_INPUT;
  }
  std::cout << *table;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + std::min(argc, 2), argv + argc);
  const std::string_view command = argc >= 2 ? argv[1] : "";
  if (command == "--help" || command == "-h") {
    std::cout << MAIN_HELP;
    return 0;
  }
  if (command != "call" && command != "summary") {
    if (command.empty()) {
      std::cerr << "vesk: missing COMMAND";
    } else {
      std::cerr << "vesk: unknown command " << command;
    }
    std::cerr << "\n\n" << MAIN_HELP;
    return EXIT_USAGE;
  }
  const bool is_call = command == "call";
  const CommandLine line = parse_command_line(arguments, is_call);
  const std::string_view help = is_call ? CALL_HELP : SUMMARY_HELP;
  if (line.help) {
    std::cout << help;
    return 0;
  }
  if (!line.problem.empty()) {
    std::cerr << "vesk " << command << ": " << line.problem << "\n\n" << help;
    return EXIT_USAGE;
  }
  try {
    return is_call ? run_call(line) : run_summary(line);
  } catch (const std::exception& error) {
    std::cerr << "vesk " << command << ": " << error.what() << "\n";
    return EXIT_INPUT;
  }
}
