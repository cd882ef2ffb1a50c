// vesk: calls the library's functions on JSON requests and summarises schedules.
//
//   vesk call [--pretty] [FILE]   answers one request or an array of requests
//   vesk call --list              lists every call with its parameters
//   vesk call --describe NAME     what call NAME takes and answers
//   vesk summary [FILE]           prints a table describing a schedule
//   vesk plot VIEW [-o OUT] [FILE] draws a schedule as SVG
//   vesk encoder MODEL [OPTIONS]   compiles a whole transformer encoder and reports on it
//   vesk report [-o OUT] [FILE]    writes a schedule's compile report as one HTML page
//
// Exit status: 0 on success (a library error is a valid answer), 1 when the input or a request
// is malformed, 2 for a wrong command line.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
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

#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/driver/calls.hpp"
#include "vesk/driver/encoder.hpp"
#include "vesk/driver/plot.hpp"
#include "vesk/driver/report.hpp"
#include "vesk/driver/summary.hpp"
#include "vesk/exchange/topology.hpp"
#include "vesk/json/model.hpp"
#include "vesk/json/parse.hpp"

namespace {

using vesk::driver::Json;

// Status 1 covers unreadable or malformed input and failed requests or compiles; status 2 covers a
// wrong command line. Success returns 0 directly.
constexpr int EXIT_INPUT = 1;
constexpr int EXIT_USAGE = 2;

// Each help text is printed to standard output for --help, and to standard error after the usage
// problem it explains.
constexpr std::string_view MAIN_HELP = R"(usage: vesk COMMAND [OPTIONS] [FILE]

Calls the Vesk compiler library on JSON requests and summarises schedules.

commands:
  call      answer one request or an array of requests (see vesk call --help)
  summary   print a table describing a schedule (see vesk summary --help)
  plot      draw a schedule as an SVG picture (see vesk plot --help)
  encoder   compile a whole transformer encoder (see vesk encoder --help)
  report    write a schedule's compile report as one HTML page (see vesk report --help)

FILE is read when given (or "-" for standard input), otherwise standard input.
)";

constexpr std::string_view CALL_HELP = R"(usage: vesk call [--pretty] [FILE]
       vesk call --list
       vesk call --describe NAME

Reads one request, or a JSON array of requests, and writes one answer per request, in order:
{"result": R} or {"error": {"kind": K, "message": M, "display": D}}.

A request names a library function and its arguments by parameter name; a method's receiver is
passed under the lower-case name of its type ("graph", "topology", "schedule", ...):
  {"call": "NAME", "args": {"PARAMETER": VALUE, ...}}

options:
  --pretty   indent the answers
  --list     list every call with its parameters
  --describe NAME
             what call NAME takes and answers: each argument with its type, the default of
             those that may be left out, and the fields and variants of every record and choice
             they mention (docs/json-format.md describes the JSON form)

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
  --tile T       the SRAM of tile T over the phases: x = phase, y = address over the addresses
                 the tile uses (--full: the whole TORV memory map) with the exchange window,
                 ordinary and interleaved regions marked; one box per allocation (Home filled,
                 HomeAlias outlined, ExchangeStaging in orange), each with a hover title giving
                 tensor, kind, address range and lifetime
  --heat         the live peak (most bytes live at one phase) of every tile at its physical place
                 on the Kelda board (23 rows of 64 tiles), with the minimum, median and maximum
  --exchange P   exchange phase P lowered on the Kelda board: one lane per taking-part tile (the
                 64 with the most bytes sent or received when there are more), the slots as
                 bands, each group's send and receive rows as bars at their cycles, and the
                 epoch's cycles in the title

options:
  --full         with --tile, draw the whole memory map
  -o OUT         write the picture to the file OUT

examples:
  vesk plot --heat -o heat.svg schedule.json
  vesk call compile.json | vesk plot --exchange 7 > epoch.svg
)";

constexpr std::string_view REPORT_HELP = R"(usage: vesk report [-o OUT] [FILE]

Reads a schedule, or any document holding one (as vesk summary does), and writes its compile
report as one self-contained HTML page (inline SVG and CSS, nothing fetched): the summary, live
bytes over the phases, the live peak of every tile on the board, exchange cycles against their
bound, the timelines of the worst exchange phases and the memory map of the fullest tile.
vesk encoder --html writes the same page with the encoder's report and layer boundaries.

options:
  -o OUT         write the page to the file OUT (default: standard output)

example:
  vesk report -o report.html schedule.json
)";

constexpr std::string_view ENCODER_HELP =
    R"(usage: vesk encoder (--preset NAME | --hf-config FILE | --config JSON) [OPTIONS]

Plans a whole transformer encoder on the tiles, validates its allocations, lowers it to tile
programs, and prints the report: totals, one row per layer, the candidates tried for the free
choices (one layer planned per candidate), and the notes.

model (exactly one):
  --preset NAME      bert-base, bert-large or vit-base-16
  --hf-config FILE   a model's config.json (hidden_size, num_attention_heads, intermediate_size,
                     num_hidden_layers, layer_norm_eps, hidden_act; image_size and patch_size for
                     a vision model)
  --config JSON      the fields of the library's EncoderModelConfig; absent fields keep their
                     defaults

options:
  --layers N         layers (default: the model's)
  --batch N          batch entries (default 1)
  --sequence N       tokens per entry (default: the model's, 128 for a text model's file)
  --dtype TYPE       F16 (default), F16F8Weights or F8F143 (scales 0)
  --tiles N          tiles (default 1472)
  --packing MODE     specified (default) or packed: how exchanges are lowered, for the measured
                     choices, the reported cycles and the tile programs
  --json             print the report as JSON
  -o FILE            write the schedule, for vesk summary and vesk plot
  --html FILE        write the compile report as one HTML page (also for a refused compile)

example:
  vesk encoder --preset bert-base -o bert.json && vesk summary bert.json
)";

// An empty name or "-" reads standard input. The file is opened in binary mode, so its bytes reach
// the parser unchanged. nullopt means only that the file could not be opened.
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
  // A syntax error produces only a message on standard error. A number out of range is also
  // answered on standard output when the command is call, so a caller reading answers still gets
  // one, and the status is still 1.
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

// The parsed options shared by call, summary, plot and report. Each command reads only the fields
// it accepts. A non-empty `problem` is a usage error, and it stops parsing at the first one.
struct CommandLine {
  bool help = false;
  bool pretty = false;
  bool list = false;
  bool full = false;                    // plot --full
  std::optional<std::string> describe;  // the call to describe
  std::optional<vesk::driver::PlotRequest> view;
  // The -o path of plot and report; empty means standard output.
  std::string output;
  // The one positional argument; empty means standard input.
  std::string file;
  std::string problem;
};

// A view option's number: decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  // from_chars rejects a sign, spaces and overflow for an unsigned target. The end check also
  // rejects trailing text, so "12x" fails instead of reading 12.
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
  // --full is only recorded here and copied into the view after parsing ends, so it may come
  // before or after the view option.
  if (argument == "--full") {
    line.full = true;
    return true;
  }
  // False lets the caller try its other branches, which report an unknown option or take the
  // argument as FILE.
  if (!takes_number && argument != "--heat" && argument != "-o") {
    return false;
  }
  std::optional<std::string_view> value;
  if (argument != "--heat") {
    // A missing value sets the problem but still returns true, so the caller treats the argument
    // as handled and stops at the problem.
    if (i + 1 == arguments.size()) {
      line.problem = std::string(argument) + " expects a value";
      return true;
    }
    value = arguments[++i];
  }
  // -o only sets the output and does not count as a view, so it can go with any view.
  if (argument == "-o") {
    line.output = *value;
    return true;
  }
  // A second view option is a usage error, even when it repeats the first.
  if (line.view) {
    line.problem = "more than one view: choose one of --tile, --heat and --exchange";
    return true;
  }
  vesk::driver::PlotRequest request;
  request.view = argument == "--heat"   ? vesk::driver::PlotView::Heat
                 : argument == "--tile" ? vesk::driver::PlotView::Tile
                                        : vesk::driver::PlotView::Exchange;
  // --heat takes no number, so its request keeps the default number.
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
  // The loop stops at the first problem, so only the earliest usage error is reported.
  for (std::size_t i = 0; i < arguments.size() && line.problem.empty(); ++i) {
    const std::string_view argument = arguments[i];
    // --help is accepted by every command and is checked before problems in main, so it wins even
    // when other arguments are wrong.
    if (argument == "--help" || argument == "-h") {
      line.help = true;
    } else if (accepts_call_options && argument == "--pretty") {
      line.pretty = true;
    } else if (accepts_call_options && argument == "--list") {
      line.list = true;
    } else if (accepts_call_options && argument == "--describe") {
      if (i + 1 == arguments.size()) {
        line.problem = "--describe expects the name of a call";
      } else {
        line.describe = arguments[++i];
      }
    } else if (command == "plot" && parse_plot_option(arguments, i, line)) {
      // parse_plot_option has already advanced `i` past any value, and the loop's increment then
      // moves on to the next argument.
      continue;
    } else if (command == "report" && argument == "-o") {
      if (i + 1 == arguments.size()) {
        line.problem = "-o expects a value";
      } else {
        line.output = arguments[++i];
      }
    } else if (argument.starts_with("-") && argument != "-") {
      line.problem = "unknown option ";
      line.problem += argument;
    } else if (line.file.empty()) {
      line.file = argument;
    } else {
      line.problem = "more than one FILE";
    }
  }
  // A plot without a view is an error, unless help was asked for or an earlier problem is already
  // reported.
  if (command == "plot" && !line.view && line.problem.empty() && !line.help) {
    line.problem = "missing view: choose one of --tile T, --heat and --exchange P";
  }
  if (line.view) {
    line.view->full = line.full;
  }
  return line;
}

// --list and --describe answer without reading any input. An unknown name given to --describe
// makes the status 1.
int run_call(const CommandLine& line) {
  if (line.list) {
    for (const vesk::driver::Call& call : vesk::driver::calls()) {
      std::cout << call.name << "(" << call.parameters << ")\n";
    }
    return 0;
  }
  if (line.describe) {
    const auto description = vesk::driver::describe(*line.describe);
    if (!description) {
      std::cerr << "vesk call: " << description.error() << "\n";
      return EXIT_INPUT;
    }
    std::cout << *description;
    return 0;
  }
  const std::optional<Json> input = parse_input("call", line.file);
  if (!input) {
    return EXIT_INPUT;
  }
  // Every request is still answered when one is malformed. This flag only turns the exit status to
  // 1 once all answers are written.
  bool malformed = false;
  // `index` is set only for requests inside an array, so the error on standard error names the
  // request's position.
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
  // An array is answered element by element, in order, into an array of the same length; an empty
  // array gives "[]" and status 0. Any other value is a single request.
  if (input->is_array()) {
    output = Json::array();
    for (std::size_t index = 0; index < input->size(); ++index) {
      output.push_back(answer_one((*input)[index], index));
    }
  } else {
    output = answer_one(*input, std::nullopt);
  }
  // -1 gives compact output on one line; --pretty indents by 2.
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

// Writes `text` to the file `output`, or to standard output when it is empty.
int write_text(std::string_view command, const std::string& output, const std::string& text) {
  if (output.empty()) {
    std::cout << text;
    return 0;
  }
  std::ofstream stream(output, std::ios::binary);
  stream << text;
  stream.close();
  if (!stream) {
    std::cerr << "vesk " << command << ": cannot write " << output << "\n";
    return EXIT_INPUT;
  }
  return 0;
}

int run_plot(const CommandLine& line) {
  const std::optional<Json> input = parse_input("plot", line.file);
  if (!input) {
    return EXIT_INPUT;
  }
  // The view is always set here, because parse_command_line reports a plot without one as a
  // problem and main stops before running.
  const auto picture = vesk::driver::plot(*input, *line.view);
  if (!picture) {
    std::cerr << "vesk plot: " << picture.error() << "\n";
    return EXIT_INPUT;
  }
  return write_text("plot", line.output, *picture);
}

int run_report(const CommandLine& line) {
  const std::optional<Json> input = parse_input("report", line.file);
  if (!input) {
    return EXIT_INPUT;
  }
  const auto page = vesk::driver::report(*input);
  if (!page) {
    std::cerr << "vesk report: " << page.error() << "\n";
    return EXIT_INPUT;
  }
  return write_text("report", line.output, *page);
}

// Options given on the command line override the chosen model. Unset ones stay empty, so the
// model's own values survive. `problem` leads to status 2 with the help text; `model_problem`
// leads to status 1.
struct EncoderLine {
  std::optional<vesk::compiler::model::EncoderModelConfig> config;
  std::optional<std::uint16_t> layers, batch, sequence, tiles;
  std::optional<vesk::compiler::GemmDataType> data_type;
  std::optional<vesk::compiler::Packing> packing;
  bool json = false;
  bool help = false;
  std::string output;
  std::string html;           // the compile report's page
  std::string problem;        // a wrong command line
  std::string model_problem;  // a model that cannot be read
};

// Every option except --help and --json takes the argument after it as its value.
EncoderLine parse_encoder_line(const std::vector<std::string_view>& arguments) {
  EncoderLine line;
  int models = 0;
  for (std::size_t i = 0; i < arguments.size() && line.problem.empty(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      line.help = true;
      continue;
    }
    if (argument == "--json") {
      line.json = true;
      continue;
    }
    // A last argument with no value is named as needing one if it looks like an option, and as not
    // an option otherwise.
    if (i + 1 == arguments.size()) {
      line.problem = std::string(argument) +
                     (argument.starts_with("-") ? " expects a value" : " is not an option");
      break;
    }
    const std::string_view value = arguments[++i];
    // Zero is rejected along with anything above 16 bits, so every count accepted is from 1 to
    // 65535.
    const auto number = [&](std::optional<std::uint16_t>& field) {
      const std::optional<std::uint64_t> parsed = parse_number(value);
      if (!parsed || *parsed == 0 || *parsed > 65535) {
        line.problem =
            std::string(argument) + " expects a number from 1 to 65535, not " + std::string(value);
      } else {
        field = static_cast<std::uint16_t>(*parsed);
      }
    };
    if (argument == "--preset" || argument == "--hf-config" || argument == "--config") {
      // Each model option is counted even when it fails, so giving two is reported by the check
      // after the loop.
      ++models;
      std::expected<vesk::compiler::model::EncoderModelConfig, std::string> config;
      if (argument == "--preset") {
        config = vesk::driver::encoder_preset(value);
      } else if (argument == "--hf-config") {
        // parse_input prints its own reason for the failure; `continue` then skips the config
        // handling below.
        const std::optional<Json> document = parse_input("encoder", std::string(value));
        if (!document) {
          line.model_problem = "cannot use --hf-config " + std::string(value);
          continue;
        }
        config = vesk::driver::read_model_config(*document);
      } else {
        // The given fields are merged over the JSON form of a default config, so absent fields
        // keep their defaults before the merged object is read back.
        Json merged = vesk::json::to_json(vesk::compiler::model::EncoderModelConfig{});
        // Parsing or merging can throw. Either failure is reported as --config not being a JSON
        // object.
        try {
          merged.update(Json::parse(value));
          auto read = vesk::json::from_json<vesk::compiler::model::EncoderModelConfig>(merged);
          if (read) {
            config = *read;
          } else {
            config = std::unexpected(read.error().display());
          }
        } catch (const std::exception& error) {
          config = std::unexpected(std::string("--config is not a JSON object: ") + error.what());
        }
      }
      // An unknown preset is a usage error (status 2), while a bad model file or --config value is
      // an input error (status 1).
      if (!config && argument == "--preset") {
        line.problem = config.error();
      } else if (!config) {
        line.model_problem = config.error();
      } else {
        line.config = *config;
      }
    } else if (argument == "--layers") {
      number(line.layers);
    } else if (argument == "--batch") {
      number(line.batch);
    } else if (argument == "--sequence") {
      number(line.sequence);
    } else if (argument == "--tiles") {
      number(line.tiles);
    } else if (argument == "--dtype") {
      using vesk::compiler::GemmDataType;
      if (value == "F16") {
        line.data_type = GemmDataType::f16();
      } else if (value == "F16F8Weights") {
        // Both 8-bit types are built with scales of 0, as the help text states.
        line.data_type = GemmDataType::f16_f8_weights(0);
      } else if (value == "F8F143") {
        line.data_type = GemmDataType::f8_f143(0, 0);
      } else {
        line.problem = "--dtype expects F16, F16F8Weights or F8F143, not " + std::string(value);
      }
    } else if (argument == "--packing") {
      if (value == "specified") {
        line.packing = vesk::compiler::Packing::Specified;
      } else if (value == "packed") {
        line.packing = vesk::compiler::Packing::Packed;
      } else {
        line.problem = "--packing expects specified or packed, not " + std::string(value);
      }
    } else if (argument == "-o") {
      line.output = value;
    } else if (argument == "--html") {
      line.html = value;
    } else {
      line.problem = "unknown option " + std::string(argument);
    }
  }
  // Unless help was asked for, exactly one model option must have been given, and an earlier
  // problem takes precedence over this one.
  if (line.problem.empty() && !line.help && models != 1) {
    line.problem = "choose exactly one of --preset, --hf-config and --config";
  }
  return line;
}

int run_encoder(const EncoderLine& line) {
  using Clock = std::chrono::steady_clock;
  // The config is always set here: main runs this only without a problem or model problem, and
  // that means exactly one model option was read successfully.
  vesk::compiler::model::EncoderModelConfig config = *line.config;
  if (line.layers) config.layers = *line.layers;
  if (line.batch) config.batch = *line.batch;
  if (line.sequence) config.sequence = *line.sequence;
  if (line.tiles) config.tile_count = *line.tiles;
  if (line.data_type) config.data_type = *line.data_type;
  if (line.packing) config.packing = *line.packing;
  const auto seconds = [](Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
  };
  const Clock::time_point start = Clock::now();
  // A refused plan still writes the refusal page when --html is given. That write's own status is
  // not checked, and the exit status is 1 either way.
  const auto plan = vesk::compiler::model::plan_encoder(config);
  if (!plan) {
    std::cerr << "vesk encoder: " << plan.error().display() << "\n";
    if (!line.html.empty()) {
      write_text("encoder", line.html, vesk::driver::refusal_page(config, plan.error().display()));
    }
    return EXIT_INPUT;
  }
  const double plan_seconds = seconds(start);
  const Clock::time_point validate_start = Clock::now();
  // Validation and lowering both run even when the other fails. Each is timed on its own, and each
  // failure is reported beside the other results instead of stopping the run.
  const auto valid = plan->schedule.validate_allocations();
  const double validate_seconds = seconds(validate_start);
  const Clock::time_point lower_start = Clock::now();
  const auto programs = plan->schedule.lower_tile_programs(
      vesk::exchange::Topology::kelda(),
      vesk::compiler::LoweringOptions{.packing = config.packing});
  const double lower_seconds = seconds(lower_start);
  if (line.json) {
    Json answer = vesk::json::to_json(plan->report);
    answer["packing"] = vesk::json::to_json(config.packing);
    answer["validated"] = valid.has_value();
    // 0 programs stands for a failed lowering in the JSON report.
    answer["tile_programs"] = programs ? programs->size() : 0;
    std::cout << answer.dump(2) << "\n";
  } else {
    std::cout << vesk::driver::encoder_report_table(config, plan->report);
    std::cout << fmt::format("\nplanned in {:.2f} s; allocations {} in {:.2f} s; {} in {:.2f} s\n",
                             plan_seconds, valid ? "valid" : "INVALID: " + valid.error().display(),
                             validate_seconds,
                             programs ? fmt::format("lowered to {} tile programs", programs->size())
                                      : "lowering failed: " + programs.error().display(),
                             lower_seconds);
  }
  // The page is written whenever planning succeeded, even when validation or lowering failed.
  if (!line.html.empty()) {
    const Clock::time_point report_start = Clock::now();
    const vesk::driver::EncoderCompile compile{config, plan->report};
    if (write_text("encoder", line.html, vesk::driver::report_page(plan->schedule, &compile)) !=
        0) {
      return EXIT_INPUT;
    }
    // The timing line is printed only with the table, so the JSON on standard output stays a
    // single document.
    if (!line.json) {
      std::cout << fmt::format("report page written in {:.2f} s\n", seconds(report_start));
    }
  }
  // The schedule is written as compact JSON with a trailing newline, which vesk summary and vesk
  // plot can read back.
  if (!line.output.empty()) {
    std::ofstream stream(line.output, std::ios::binary);
    stream << vesk::json::to_json(plan->schedule).dump() << "\n";
    stream.close();
    if (!stream) {
      std::cerr << "vesk encoder: cannot write " << line.output << "\n";
      return EXIT_INPUT;
    }
  }
  // A failed validation or lowering gives status 1 even after the report and files have been
  // written.
  return valid && programs ? 0 : EXIT_INPUT;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments skip the program name and the command. std::min keeps the range empty when argc
  // is 0 or 1.
  const std::vector<std::string_view> arguments(argv + std::min(argc, 2), argv + argc);
  const std::string_view command = argc >= 2 ? argv[1] : "";
  // Top-level help is recognised only in the command's place.
  if (command == "--help" || command == "-h") {
    std::cout << MAIN_HELP;
    return 0;
  }
  // encoder has its own option parser and its own pair of problem kinds, so it is handled before
  // the common commands.
  if (command == "encoder") {
    const EncoderLine line = parse_encoder_line(arguments);
    if (line.help) {
      std::cout << ENCODER_HELP;
      return 0;
    }
    // A usage problem is reported before a model that could not be read.
    if (!line.problem.empty()) {
      std::cerr << "vesk encoder: " << line.problem << "\n\n" << ENCODER_HELP;
      return EXIT_USAGE;
    }
    if (!line.model_problem.empty()) {
      std::cerr << "vesk encoder: " << line.model_problem << "\n";
      return EXIT_INPUT;
    }
    try {
      return run_encoder(line);
    } catch (const std::exception& error) {
      std::cerr << "vesk encoder: " << error.what() << "\n";
      return EXIT_INPUT;
    }
  }
  if (command != "call" && command != "summary" && command != "plot" && command != "report") {
    if (command.empty()) {
      std::cerr << "vesk: missing COMMAND";
    } else {
      std::cerr << "vesk: unknown command " << command;
    }
    std::cerr << "\n\n" << MAIN_HELP;
    return EXIT_USAGE;
  }
  const CommandLine line = parse_command_line(arguments, command);
  // Any command not named here is plot, since every other name was rejected above.
  const std::string_view help = command == "call"      ? CALL_HELP
                                : command == "summary" ? SUMMARY_HELP
                                : command == "report"  ? REPORT_HELP
                                                       : PLOT_HELP;
  // Help is printed even when the same command line also holds a problem.
  if (line.help) {
    std::cout << help;
    return 0;
  }
  if (!line.problem.empty()) {
    std::cerr << "vesk " << command << ": " << line.problem << "\n\n" << help;
    return EXIT_USAGE;
  }
  // An exception thrown while running a command becomes a message and status 1 instead of ending
  // the program unhandled.
  try {
    return command == "call"      ? run_call(line)
           : command == "summary" ? run_summary(line)
           : command == "report"  ? run_report(line)
                                  : run_plot(line);
  } catch (const std::exception& error) {
    std::cerr << "vesk " << command << ": " << error.what() << "\n";
    return EXIT_INPUT;
  }
}
