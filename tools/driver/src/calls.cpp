#include "vesk/driver/calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <vector>

#include "answers.hpp"

namespace vesk::driver {
namespace {

// Every area's calls in one list, in alphabetical order of name.
const std::vector<Call>& all_calls() {
  static const std::vector<Call> table = [] {
    std::vector<Call> calls;
    for (const auto area :
         {graph_calls(), schedule_calls(), memory_calls(), exchange_calls(), lowering_calls(),
          gemm_calls(), attention_calls(), rowwise_calls(), mlp_calls(), composition_calls(),
          model_calls()}) {
      calls.insert(calls.end(), area.begin(), area.end());
    }
    std::ranges::sort(calls, {}, &Call::name);
    return calls;
  }();
  return table;
}

std::string known_calls() {
  std::string names;
  for (const Call& call : all_calls()) {
    names += names.empty() ? "" : ", ";
    names += call.name;
  }
  return names;
}

}  // namespace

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

Answer answer(const Json& request) {
  try {
    if (!request.is_object()) {
      return request_error(
          fmt::format("a request is an object, found {}", json::type_name(request)));
    }
    for (const auto& [key, value] : request.items()) {
      if (key != "call" && key != "args") {
        return request_error(fmt::format("unexpected field \"{}\"", key));
      }
    }
    const auto call_field = request.find("call");
    if (call_field == request.end()) {
      return request_error("missing field \"call\"");
    }
    const auto name = json::read<std::string>(*call_field, json::Path("call"));
    const auto call = std::ranges::find(all_calls(), std::string_view(name), &Call::name);
    if (call == all_calls().end()) {
      return request_error(
          fmt::format("unknown call \"{}\"; known calls: {}", name, known_calls()));
    }
    static const Json NO_ARGUMENTS = Json::object();
    const auto args_field = request.find("args");
    Arguments args(args_field == request.end() ? NO_ARGUMENTS : *args_field);
    Json answer = call->run(args);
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
