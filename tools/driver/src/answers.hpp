// How the calls form their answers, and the per-area parts of the call table that calls.cpp
// gathers into one.
#pragma once

#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vesk/driver/calls.hpp"
#include "vesk/json/errors.hpp"

namespace vesk::driver {

inline Json result(Json value) {
  Json answer = Json::object();
  answer["result"] = std::move(value);
  return answer;
}

inline Json failure(Json error) {
  Json answer = Json::object();
  answer["error"] = std::move(error);
  return answer;
}

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

// Notes the type of a call's return value when the call is being described.
template <class T>
void note_return() {
  if (CallNotes* notes = describing_call()) {
    if constexpr (std::is_void_v<T>) {
      notes->returns = "null";
    } else {
      notes->returns = notes->glossary.type<T>();
    }
  }
}

// The answer of a function that changes none of its arguments: its value, or its error.
template <class T>
Json answer_of(const T& value) {
  if constexpr (IsExpected<T>::value) {
    note_return<typename T::value_type>();
    using Error = typename T::error_type;
    if constexpr (!std::is_same_v<Error, compiler::CompileError> &&
                  !std::is_same_v<Error, exchange::ExchangeError>) {
      if (CallNotes* notes = describing_call()) {
        notes->fails_with = notes->glossary.type<Error>();
      }
    }
  } else {
    note_return<T>();
  }
  if constexpr (IsExpected<T>::value) {
    if (!value) {
      return failure(json::to_json(value.error()));
    }
    if constexpr (std::is_void_v<typename T::value_type>) {
      return result(nullptr);
    } else {
      return result(json::to_json(*value));
    }
  } else {
    return result(json::to_json(value));
  }
}

// The answer of a function that changed arguments in place: on success {"return": R} followed by
// each changed argument by name, as it stands after the call; a failure stays a failure.
inline Json changed(Json answer,
                    std::initializer_list<std::pair<std::string_view, Json>> arguments) {
  if (CallNotes* notes = describing_call()) {
    notes->returns = notes->returns.value_or("null");
    for (const auto& [name, value] : arguments) {
      notes->changed.emplace_back(name);
    }
  }
  if (!answer.contains("result")) {
    return answer;
  }
  Json fields = Json::object();
  fields["return"] = std::move(answer["result"]);
  for (const auto& [name, value] : arguments) {
    fields[std::string(name)] = value;
  }
  return result(std::move(fields));
}

// The calls of each area; calls.cpp gathers them and sorts them by name.
std::span<const Call> graph_calls();
std::span<const Call> schedule_calls();
std::span<const Call> memory_calls();
std::span<const Call> exchange_calls();
std::span<const Call> lowering_calls();
std::span<const Call> gemm_calls();
std::span<const Call> attention_calls();
std::span<const Call> rowwise_calls();
std::span<const Call> mlp_calls();
std::span<const Call> model_calls();
std::span<const Call> composition_calls();

}  // namespace vesk::driver
