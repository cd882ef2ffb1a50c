// The table of calls behind `vesk call`: one entry per public library function, named as the
// library names it ("Topology::point_to_point", "compile"), which reads the function's arguments
// from a request's "args" by parameter name and writes its answer, {"result": R} or
// {"error": E}.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/compiler/memory/memory_policy.hpp"
#include "vesk/json/codec.hpp"

namespace vesk::driver {

using json::Json;

// What one call reads and answers, noted while it runs in describing mode: each argument with
// its type, the type of its return value and the arguments it changes, and the glossary of the
// named types these mention.
struct CallNotes {
  struct Argument {
    std::string name;
    std::string type;
    bool optional = false;
    std::string presence;  // ", optional", or ", optional (default D)"; empty when required
  };
  // In the order the call reads them, which need not be the order of its parameters.
  std::vector<Argument> arguments;
  std::optional<std::string> returns;  // the return value's type, once the call has answered
  std::vector<std::string> changed;    // the arguments the call changes, by name
  // The type of its failure when that is a record of its own rather than the common
  // {"kind", "message", "display"} form.
  std::optional<std::string> fails_with;
  json::Glossary glossary;

  template <class T>
  void argument(std::string_view name, std::string presence) {
    const bool optional = !presence.empty();
    arguments.push_back(
        Argument{std::string(name), glossary.type<T>(), optional, std::move(presence)});
  }
};

// The notes of the call being described on this thread, or null when calls are being answered.
CallNotes*& describing_call();

// The "args" object of one request, read by parameter name; a missing or malformed argument
// throws a json::ReadError whose path starts at "args". In describing mode it reads no request:
// each argument asked for is noted with its type and answered with its type's default value (or
// the call's own default), so that a call describes itself by running once on those.
class Arguments {
 public:
  explicit Arguments(const Json& args) : reader_(std::in_place, args, path_) {}
  explicit Arguments(CallNotes& notes) : notes_(&notes) {}

  template <class T>
  T get(std::string_view name) {
    if (notes_ != nullptr) {
      notes_->argument<T>(name, "");
      return T{};
    }
    return reader_->get<T>(name);
  }

  // The argument under `name`, or nothing when the request leaves it out.
  template <class T>
  std::optional<T> get_if_given(std::string_view name) {
    if (notes_ != nullptr) {
      notes_->argument<T>(name, ", optional");
      return std::nullopt;
    }
    if (!reader_->has(name)) {
      return std::nullopt;
    }
    return reader_->get<T>(name);
  }

  // The argument under `name`, or `fallback` when the request leaves it out.
  template <class T>
  T get_or(std::string_view name, T fallback) {
    if (notes_ != nullptr) {
      notes_->argument<T>(name,
                          fmt::format(", optional (default {})", json::to_json(fallback).dump()));
      return fallback;
    }
    if (!reader_->has(name)) {
      return fallback;
    }
    return reader_->get<T>(name);
  }

  // Fails on an argument the call never asked for.
  void finish() const {
    if (reader_) {
      reader_->finish();
    }
  }

 private:
  json::Path path_{"args"};
  std::optional<json::ObjectReader> reader_;
  CallNotes* notes_ = nullptr;
};

struct Call {
  std::string_view name;
  // The parameter names, for the list of calls: "topology, sender_logical, receiver_logical";
  // one that a request may leave out is followed by " (optional)".
  std::string_view parameters;
  // Reads the arguments, calls the function and returns its answer.
  Json (*run)(Arguments& args);
};

// Every call, in alphabetical order of name.
std::span<const Call> calls();

// The names in `call.parameters`, in order, without their " (optional)" marks.
std::vector<std::string_view> parameter_names(const Call& call);

// What call `name` takes and answers, in words: its arguments with their types (and the defaults
// of those that may be left out), its answer, and every record and choice these mention with
// their fields or variants. Found by running the call once in describing mode. Fails naming the
// known calls when there is no such call.
std::expected<std::string, std::string> describe(std::string_view name);

// Every record and choice that some call takes or answers, in ascending order of name, each as
// `describe` writes it: the reference part of docs/json-format.md.
std::string describe_types();

// The notes of running `call` once in describing mode, which `describe` puts in words.
CallNotes note_call(const Call& call);

// The memory policy of a call that is given no `memory`: the TORV regions above the exchange
// window, resident data preferring the high ordinary region and transient data the low one.
compiler::MemoryPolicy default_memory_policy();

struct Answer {
  Json json;
  // True when the request itself was malformed (not JSON of a request, an unknown call, an
  // argument of the wrong form); `json` then holds {"error": {"kind": "Request", ...}}.
  bool request_error = false;
  // For a malformed request, what went wrong; empty otherwise.
  std::string problem;
};

// Answers one request {"call": NAME, "args": {...}}. Never throws.
Answer answer(const Json& request);

// The answer to a malformed request: {"error": {"kind": "Request", "message": problem, ...}}.
Answer request_error(std::string problem);

}  // namespace vesk::driver
