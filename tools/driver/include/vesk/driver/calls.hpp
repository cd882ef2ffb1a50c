// The table of calls behind `vesk call`: one entry per public library function, named as the
// library names it ("Topology::point_to_point", "compile"), which reads the function's arguments
// from a request's "args" by parameter name and writes its answer, {"result": R} or
// {"error": E}.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vesk/json/codec.hpp"

namespace vesk::driver {

using json::Json;

// The "args" object of one request, read by parameter name; a missing or malformed argument
// throws a json::ReadError whose path starts at "args".
class Arguments {
 public:
  explicit Arguments(const Json& args) : reader_(args, path_) {}

  template <class T>
  T get(std::string_view name) {
    return reader_.get<T>(name);
  }

  // The argument under `name`, or nothing when the request leaves it out.
  template <class T>
  std::optional<T> get_if_given(std::string_view name) {
    if (!reader_.has(name)) {
      return std::nullopt;
    }
    return reader_.get<T>(name);
  }

  // Fails on an argument the call never asked for.
  void finish() const { reader_.finish(); }

 private:
  json::Path path_{"args"};
  json::ObjectReader reader_;
};

struct Call {
  std::string_view name;
  // The parameter names, for the list of calls: "topology, sender_logical, receiver_logical".
  std::string_view parameters;
  // Reads the arguments, calls the function and returns its answer.
  Json (*run)(Arguments& args);
};

// Every call, in alphabetical order of name.
std::span<const Call> calls();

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
