// vesk: calls the library's functions on JSON requests and summarises schedules.
//
//   vesk call [--pretty] [FILE]   answers one request or an array of requests
//   vesk call --list              lists every call with its parameters
//   vesk summary [FILE]           prints a table describing a schedule
//   vesk plot VIEW [-o OUT] [FILE] draws a schedule as SVG
//
// Exit status: 0 on success (a library error is a valid answer), 1 when the input or a request
// is malformed, 2 for a wrong command line.
#include <charconv>
#include <cstdint>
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
#include "vesk/driver/plot.hpp"
#include "vesk/driver/summary.hpp"
#include "vesk/json/parse.hpp"

namespace {

using vesk::driver::Json;

constexpr int EXIT_INPUT = 1;
constexpr int EXIT_USAGE = 2;

constexpr std::string_view MAIN_HELP = R"(usage: vesk COMMAND [OPTIONS] [FILE]

Calls the Vesk compiler library on JSON requests and summarises schedules.

commands:
  call      answer one request or an array of requests (see vesk call --help)
  summary   print a table describing a schedule (see vesk summary --help)
  plot      draw a schedule as an SVG picture (see vesk plot --help)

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
peak SRAM per tile (minimum, median, maximum and the busiest tiles), the memory report, and, when
the schedule lowers on the Kelda board, the exchange cost of every exchange phase and in total.

The memory report sets each tile's peak footprint (as the planner recorded it, or else the extent
of the tile's storage) beside its lower bound, the largest sum of bytes live at any one phase. It
lists the tiles with the worst ratio of the two, worst first, and the tensors live on the worst
tile at the phase of that lower bound, largest first.

examples:
  vesk summary schedule.json
  echo '{"call": "compile", "args": {"graph": {...}, "options": {...}}}' | vesk call \
    | vesk summary
)";

constexpr std::string_view PLOT_HELP = R"(usage: vesk plot --tile T [-o OUT] [FILE]
       vesk plot --heat [-o OUT] [FILE]
       vesk plot --exchange P [-o OUT] [FILE]

Reads a schedule, or any document holding one (as vesk summary does), and draws one picture as
SVG, written to OUT, or to standard output without -o.

views (exactly one):
  --tile T       the SRAM of tile T over the phases: x = phase, y = address over the TORV memory
                 map with the exchange window, ordinary and interleaved regions marked; one box
                 per allocation (Home filled, HomeAlias outlined, ExchangeStaging in orange),
                 each with a hover title giving tensor, kind, address range and lifetime
  --heat         the peak SRAM of every tile at its physical place on the Kelda board (23 rows of
                 64 tiles), coloured by bytes, with the minimum, median and maximum
  --exchange P   exchange phase P lowered on the Kelda board: one lane per taking-part tile (the
                 64 moving the most bytes when there are more), the slots as bands, each group's send and
                 receive rows as bars at their cycles, and the epoch's cycles in the title

options:
  -o OUT         write the picture to the file OUT

examples:
  vesk plot --heat -o heat.svg schedule.json
  vesk call compile.json | vesk plot --exchange 7 > epoch.svg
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

// Reads and parses the input, reporting any failure on standard error. A number out of range is
// a malformed request: `vesk call` also answers it, as it answers any other.
std::optional<Json> parse_input(std::string_view command, const std::string& file) {
  const std::optional<std::string> text = read_input(file);
  if (!text) {
    std::cerr << "vesk " << command << ": cannot read " << file << "\n";
    return std::nullopt;
  }
  auto parsed = vesk::json::parse_document(*text);
  if (parsed) {
    return std::move(*parsed);
  }
  if (!parsed.error().out_of_range) {
    std::cerr << "vesk " << command << ": input is not JSON: " << parsed.error().message << "\n";
    return std::nullopt;
  }
  std::cerr << "vesk " << command << ": " << parsed.error().message << "\n";
  if (command == "call") {
    std::cout << vesk::driver::request_error(parsed.error().message).json.dump() << "\n";
  }
  return std::nullopt;
}

struct CommandLine {
  bool help = false;
  bool pretty = false;
  bool list = false;
  std::optional<vesk::driver::PlotRequest> view;
  std::string output;
  std::string file;
  std::string problem;
};

// A view option's number: decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Reads the plot options at `arguments[i]`, advancing `i` past any value; false when
// `arguments[i]` is not a plot option.
bool parse_plot_option(const std::vector<std::string_view>& arguments, std::size_t& i,
                       CommandLine& line) {
  const std::string_view argument = arguments[i];
  const bool takes_number = argument == "--tile" || argument == "--exchange";
  if (!takes_number && argument != "--heat" && argument != "-o") {
    return false;
  }
  std::optional<std::string_view> value;
  if (argument != "--heat") {
    if (i + 1 == arguments.size()) {
      line.problem = std::string(argument) + " expects a value";
      return true;
    }
    value = arguments[++i];
  }
  if (argument == "-o") {
    line.output = *value;
    return true;
  }
  if (line.view) {
    line.problem = "more than one view: choose one of --tile, --heat and --exchange";
    return true;
  }
  vesk::driver::PlotRequest request;
  request.view = argument == "--heat"   ? vesk::driver::PlotView::Heat
                 : argument == "--tile" ? vesk::driver::PlotView::Tile
                                        : vesk::driver::PlotView::Exchange;
  if (takes_number) {
    const std::optional<std::uint64_t> number = parse_number(*value);
    if (!number) {
      line.problem = std::string(argument) + " expects a number, not " + std::string(*value);
      return true;
    }
    request.number = *number;
  }
  line.view = request;
  return true;
}

CommandLine parse_command_line(const std::vector<std::string_view>& arguments,
                               std::string_view command) {
  const bool accepts_call_options = command == "call";
  CommandLine line;
  for (std::size_t i = 0; i < arguments.size() && line.problem.empty(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      line.help = true;
    } else if (accepts_call_options && argument == "--pretty") {
      line.pretty = true;
    } else if (accepts_call_options && argument == "--list") {
      line.list = true;
    } else if (command == "plot" && parse_plot_option(arguments, i, line)) {
      continue;
    } else if (argument.starts_with("-") && argument != "-") {
      line.problem = "unknown option ";
      line.problem += argument;
    } else if (line.file.empty()) {
      line.file = argument;
    } else {
      line.problem = "more than one FILE";
    }
  }
  if (command == "plot" && !line.view && line.problem.empty() && !line.help) {
    line.problem = "missing view: choose one of --tile T, --heat and --exchange P";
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

int run_plot(const CommandLine& line) {
  const std::optional<Json> input = parse_input("plot", line.file);
  if (!input) {
    return EXIT_INPUT;
  }
  const auto picture = vesk::driver::plot(*input, *line.view);
  if (!picture) {
    std::cerr << "vesk plot: " << picture.error() << "\n";
    return EXIT_INPUT;
  }
  if (line.output.empty()) {
    std::cout << *picture;
    return 0;
  }
  std::ofstream stream(line.output, std::ios::binary);
  stream << *picture;
  stream.close();
  if (!stream) {
    std::cerr << "vesk plot: cannot write " << line.output << "\n";
    return EXIT_INPUT;
  }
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
  if (command != "call" && command != "summary" && command != "plot") {
    if (command.empty()) {
      std::cerr << "vesk: missing COMMAND";
    } else {
      std::cerr << "vesk: unknown command " << command;
    }
    std::cerr << "\n\n" << MAIN_HELP;
    return EXIT_USAGE;
  }
  const CommandLine line = parse_command_line(arguments, command);
  const std::string_view help = command == "call"      ? CALL_HELP
                                : command == "summary" ? SUMMARY_HELP
                                                       : PLOT_HELP;
  if (line.help) {
    std::cout << help;
    return 0;
  }
  if (!line.problem.empty()) {
    std::cerr << "vesk " << command << ": " << line.problem << "\n\n" << help;
    return EXIT_USAGE;
  }
  try {
    return command == "call"      ? run_call(line)
           : command == "summary" ? run_summary(line)
                                  : run_plot(line);
  } catch (const std::exception& error) {
    std::cerr << "vesk " << command << ": " << error.what() << "\n";
    return EXIT_INPUT;
  }
}
