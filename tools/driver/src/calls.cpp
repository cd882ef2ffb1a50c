/*
 * Keeps the one table of driver calls and serves its two uses: answering a request and describing
 * a call. `answer` accepts only an object with "call" and optional "args", finds the named call,
 * runs it on an `Arguments` built from the args and then calls `finish`; any read error,
 * allocation failure or other standard exception becomes a request-error answer. Describing runs a
 * call on default values in `note_call` while a thread-local pointer refers to a `CallNotes`, so
 * that `answer_of` and `changed` record the return type, failure type and changed arguments as the
 * call runs. `describe` formats one call's notes and `describe_types` merges the type definitions
 * of every call.
 */
#include "vesk/driver/calls.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <map>
#include <new>
#include <ranges>
#include <vector>

#include "answers.hpp"

namespace vesk::driver {
namespace {

// After a parameter that a request may leave out.
constexpr std::string_view OPTIONAL_MARK = " (optional)";

// Every area's calls in one list, in alphabetical order of name.
const std::vector<Call>& all_calls() {
  // Built once on first use; a function-local static is initialized under the language's
  // thread-safe static rules, so concurrent first calls see one table.
  static const std::vector<Call> table = [] {
    std::vector<Call> calls;
    for (const auto area : {graph_calls(), schedule_calls(), memory_calls(), exchange_calls(),
                            lowering_calls(), gemm_calls(), attention_calls(), rowwise_calls(),
                            mlp_calls(), composition_calls(), model_calls()}) {
      calls.insert(calls.end(), area.begin(), area.end());
    }
    // After this sort the order of the areas above no longer matters; the sort is not stable, so
    // two calls of one name would come out in either order and the linear lookups return whichever
    // is first.
    std::ranges::sort(calls, {}, &Call::name);
    return calls;
  }();
  return table;
}

// Clears the thread's describing notes when a description ends, however it ends.
class DescribingScope {
 public:
  // The pointer is set, not saved, so scopes do not nest: when an inner scope ends it leaves null
  // rather than the outer notes.
  explicit DescribingScope(CallNotes& notes) { describing_call() = &notes; }
  // Clearing in the destructor keeps the pointer null after a call that throws, so later answers
  // made outside a description record nothing.
  ~DescribingScope() { describing_call() = nullptr; }
  DescribingScope(const DescribingScope&) = delete;
  DescribingScope& operator=(const DescribingScope&) = delete;
};

// The arguments in the order of the call's parameters; any the parameters leave out follow.
std::vector<CallNotes::Argument> in_parameter_order(const Call& call, const CallNotes& notes) {
  // Names come from the parameter string with " (optional)" stripped, so they match the keys the
  // lambdas read.
  const std::vector<std::string_view> names = parameter_names(call);
  std::vector<CallNotes::Argument> arguments = notes.arguments;
  // Each argument is keyed by its index in `names`; one not found gets `names.size()` and sorts
  // after all of them, and the stable sort keeps such extras in noted order, e.g. noted "plan,
  // arenas, schedule" for "schedule, plan, arenas" prints schedule, plan, arenas.
  std::ranges::stable_sort(arguments, {}, [&](const CallNotes::Argument& argument) {
    return std::ranges::distance(names.begin(), std::ranges::find(names, argument.name));
  });
  return arguments;
}

std::string definition_text(const json::TypeDefinition& definition) {
  // Produces a header such as "Name, form:" followed by each line of the definition indented by
  // two spaces.
  std::string text = fmt::format("{}, {}:\n", definition.name, definition.form);
  for (const std::string& line : definition.lines) {
    text += fmt::format("  {}\n", line);
  }
  return text;
}

std::string describe_notes(const Call& call, const CallNotes& notes) {
  std::string text = fmt::format("{}({})\n", call.name, call.parameters);
  text += notes.arguments.empty() ? "\nno arguments\n" : "\narguments:\n";
  for (const CallNotes::Argument& argument : in_parameter_order(call, notes)) {
    text += fmt::format("  {}: {}{}\n", argument.name, argument.type, argument.presence);
  }
  // "unknown" appears only when nothing in the call's run noted a return type, for example when it
  // threw before reaching `answer_of`.
  const std::string returns = notes.returns.value_or("unknown");
  if (notes.changed.empty()) {
    text += fmt::format("\nresult: {}\n", returns);
  } else {
    // Doubled braces print literal braces; with changed argument "schedule" the line reads
    // {"return": R, "schedule": ...}.
    text += fmt::format(
        "\nresult: {{\"return\": {}, {}}}, each changed argument as it stands after the call\n",
        returns,
        fmt::join(notes.changed | std::views::transform([](const std::string& name) {
                    return fmt::format("\"{}\": ...", name);
                  }),
                  ", "));
  }
  if (notes.fails_with) {
    text += fmt::format("failure: {{\"error\": {}}}\n", *notes.fails_with);
  }
  for (const json::TypeDefinition& definition : notes.glossary.definitions()) {
    text += '\n';
    text += definition_text(definition);
  }
  return text;
}

// Joined in table order, so the list in an unknown-call message is alphabetical.
std::string known_calls() {
  std::string names;
  for (const Call& call : all_calls()) {
    names += names.empty() ? "" : ", ";
    names += call.name;
  }
  return names;
}

}  // namespace

std::vector<std::string_view> parameter_names(const Call& call) {
  std::vector<std::string_view> names;
  // Splits on exactly ", "; empty pieces are dropped, so an empty parameter string yields no
  // names, and "schedule, input, config, memory (optional)" yields four names.
  for (const auto part : std::views::split(call.parameters, std::string_view(", "))) {
    std::string_view name(part.begin(), part.end());
    if (name.ends_with(OPTIONAL_MARK)) {
      name.remove_suffix(OPTIONAL_MARK.size());
    }
    if (!name.empty()) {
      names.push_back(name);
    }
  }
  return names;
}

// The problem text is both the "message" and, prefixed, the "display" of the error; it is also
// kept in the `Answer` with `request_error` set so callers can tell request faults from call
// failures.
Answer request_error(std::string problem) {
  Json error = Json::object();
  error["kind"] = "Request";
  error["message"] = problem;
  error["display"] = fmt::format("invalid request: {}", problem);
  return Answer{failure(std::move(error)), /*request_error=*/true, std::move(problem)};
}

std::span<const Call> calls() {
  return all_calls();
}

// Thread-local so that a description on one thread never records into another thread's notes; it
// is null outside a description, which is the test `answer_of` and `changed` make.
CallNotes*& describing_call() {
  thread_local CallNotes* notes = nullptr;
  return notes;
}

std::expected<std::string, std::string> describe(std::string_view name) {
  const auto call = std::ranges::find(all_calls(), name, &Call::name);
  if (call == all_calls().end()) {
    return std::unexpected(
        fmt::format("unknown call \"{}\"; known calls: {}", name, known_calls()));
  }
  return describe_notes(*call, note_call(*call));
}

std::string describe_types() {
  // A `std::map` with `try_emplace` keeps the first definition met for each type name and prints
  // them in alphabetical order of name.
  std::map<std::string, std::string> definitions;
  for (const Call& call : all_calls()) {
    const CallNotes notes = note_call(call);
    for (const json::TypeDefinition& definition : notes.glossary.definitions()) {
      definitions.try_emplace(definition.name, definition_text(definition));
    }
  }
  std::string text;
  for (const auto& [name, definition] : definitions) {
    text += text.empty() ? "" : "\n";
    text += definition;
  }
  return text;
}

CallNotes note_call(const Call& call) {
  CallNotes notes;
  const DescribingScope scope(notes);
  Arguments arguments(notes);
  // The call runs on default values only to show what it answers; its answer, or a failure, is
  // of no interest.
  try {
    // Only `std::exception` and its derivatives are swallowed; anything else thrown by a call
    // still leaves through `note_call`, with the scope clearing the pointer.
    call.run(arguments);
  } catch (const std::exception&) {
  }
  return notes;
}

compiler::MemoryPolicy default_memory_policy() {
  // The exchange window ends at 0x58000; everything above it up to the map's limit is data.
  constexpr std::uint32_t DATA_BASE = 0x58000;
  // The two region lists hold the same two regions in opposite orders, one for resident data and
  // one for transient data.
  constexpr std::array resident{compiler::TorvMemoryRegion::OrdinaryHigh,
                                compiler::TorvMemoryRegion::OrdinaryLow};
  constexpr std::array transient{compiler::TorvMemoryRegion::OrdinaryLow,
                                 compiler::TorvMemoryRegion::OrdinaryHigh};
  auto policy =
      compiler::MemoryPolicy::torv(DATA_BASE, compiler::TORV_MAX_DATA_LIMIT, resident, transient);
  assert(policy);
  return std::move(*policy);
}

Answer answer(const Json& request) {
  try {
    if (!request.is_object()) {
      return request_error(
          fmt::format("a request is an object, found {}", json::type_name(request)));
    }
    // Any key other than "call" and "args" is rejected before the call is looked up, so a misspelt
    // "args" fails instead of being ignored.
    for (const auto& [key, value] : request.items()) {
      if (key != "call" && key != "args") {
        return request_error(fmt::format("unexpected field \"{}\"", key));
      }
    }
    const auto call_field = request.find("call");
    if (call_field == request.end()) {
      return request_error("missing field \"call\"");
    }
    // Reading with the path "call" makes a non-string name throw a `ReadError` naming that field,
    // which the handler below turns into a request error.
    const auto name = json::read<std::string>(*call_field, json::Path("call"));
    const auto call = std::ranges::find(all_calls(), std::string_view(name), &Call::name);
    if (call == all_calls().end()) {
      return request_error(
          fmt::format("unknown call \"{}\"; known calls: {}", name, known_calls()));
    }
    // A missing "args" reads as an empty object; the static lives for the program so `Arguments`
    // can refer to it after this statement.
    static const Json NO_ARGUMENTS = Json::object();
    const auto args_field = request.find("args");
    Arguments args(args_field == request.end() ? NO_ARGUMENTS : *args_field);
    Json answer = call->run(args);
    // `finish` runs only after the call has returned its answer; anything it throws is caught
    // below and replaces that answer with a request error.
    args.finish();
    return Answer{std::move(answer), /*request_error=*/false, {}};
  } catch (const json::ReadError& error) {
    return request_error(error.display());
  } catch (const std::bad_alloc&) {
    return request_error("out of memory");
  } catch (const std::exception& error) {
    return request_error(error.what());
  }
}

}  // namespace vesk::driver
