// The extension module `vesk._vesk`: the `vesk` driver's call table and schedule summary for
// Python, and handles that keep a schedule (or a plan holding one) as a C++ value, with the
// planners of the encoder chain taking and returning them. Call arguments are turned from Python
// values into the driver's JSON form, answered by the same `driver::answer` that serves
// `vesk call` (with the GIL released), and turned back. The package `vesk` builds on it.

// Python's header comes before any other, as Python requires.
// clang-format off
#include <pybind11/pybind11.h>
// clang-format on

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk/compiler/attention/row_shard_attention.hpp"
#include "vesk/compiler/gemm/a16_gemm.hpp"
#include "vesk/compiler/gemm/bias.hpp"
#include "vesk/compiler/gemm/blocked_gemm.hpp"
#include "vesk/compiler/model/encoder_model.hpp"
#include "vesk/compiler/rowwise/affine_layer_norm.hpp"
#include "vesk/compiler/rowwise/c16_reblocking.hpp"
#include "vesk/compiler/rowwise/residual_add.hpp"
#include "vesk/compiler/rowwise/tensor_lifetimes.hpp"
#include "vesk/driver/calls.hpp"
#include "vesk/driver/summary.hpp"
#include "vesk/json/attention.hpp"
#include "vesk/json/codec.hpp"
#include "vesk/json/composition.hpp"
#include "vesk/json/errors.hpp"
#include "vesk/json/exchange.hpp"
#include "vesk/json/gemm.hpp"
#include "vesk/json/lowering.hpp"
#include "vesk/json/memory.hpp"
#include "vesk/json/model.hpp"
#include "vesk/json/row_shard_placement.hpp"
#include "vesk/json/rowwise.hpp"
#include "vesk/json/schedule.hpp"

namespace py = pybind11;

namespace vesk::python {
namespace {

using json::Json;
using json::Path;

// Python values nest no deeper than this on the way in; a deeper (or self-containing) value is
// refused instead of exhausting the stack.
constexpr int MAX_DEPTH = 256;

std::string_view python_type_name(py::handle value) {
  return Py_TYPE(value.ptr())->tp_name;
}

// A Python int as a JSON integer: signed when it fits 64 signed bits, else unsigned.
Json integer_to_json(py::handle value, const Path& path) {
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow == 0) {
    if (number == -1 && PyErr_Occurred()) {
      throw py::error_already_set();
    }
    return static_cast<std::int64_t>(number);
  }
  if (overflow > 0) {
    const unsigned long long unsigned_number = PyLong_AsUnsignedLongLong(value.ptr());
    if (!PyErr_Occurred()) {
      return static_cast<std::uint64_t>(unsigned_number);
    }
    PyErr_Clear();
  }
  throw py::value_error(fmt::format("{}: {} is out of range for a 64-bit integer", path.text(),
                                    py::str(value).cast<std::string>()));
}

std::string utf8(PyObject* text, const Path& path) {
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
  if (bytes == nullptr) {
    PyErr_Clear();
    throw py::value_error(fmt::format("{}: a string that is not valid Unicode", path.text()));
  }
  return std::string(bytes, static_cast<std::size_t>(size));
}

// The JSON form of a handle (a `Schedule` or a plan record held as a C++ value), or nothing for
// any other Python value.
std::optional<Json> held_to_json(py::handle value);

// The JSON form of a Python value: None, bool, int (or anything with __index__), float, str,
// list, tuple and dict with str keys. A float that JSON cannot hold (NaN, an infinity) is null,
// as in the driver's own output.
Json to_json(py::handle value, const Path& path, int depth) {
  PyObject* object = value.ptr();
  if (object == Py_None) {
    return nullptr;
  }
  if (PyBool_Check(object)) {
    return object == Py_True;
  }
  if (PyLong_Check(object)) {
    return integer_to_json(value, path);
  }
  if (PyFloat_Check(object)) {
    const double number = PyFloat_AS_DOUBLE(object);
    return std::isfinite(number) ? Json(number) : Json(nullptr);
  }
  if (PyUnicode_Check(object)) {
    return utf8(object, path);
  }
  if (depth >= MAX_DEPTH) {
    throw py::value_error(fmt::format("{}: nested deeper than {} levels", path.text(), MAX_DEPTH));
  }
  // Items are held by a reference of their own while they are converted, and a list's length is
  // read again at every step: converting an item may run its __index__, which could change the
  // container.
  if (PyList_Check(object) || PyTuple_Check(object)) {
    const bool is_list = PyList_Check(object);
    const auto size = [&] { return is_list ? PyList_GET_SIZE(object) : PyTuple_GET_SIZE(object); };
    Json array = Json::array();
    array.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(size()));
    for (Py_ssize_t index = 0; index < size(); ++index) {
      const auto item = py::reinterpret_borrow<py::object>(
          is_list ? PyList_GET_ITEM(object, index) : PyTuple_GET_ITEM(object, index));
      array.push_back(to_json(item, path.at(static_cast<std::size_t>(index)), depth + 1));
    }
    return array;
  }
  if (PyDict_Check(object)) {
    // A dict's keys are distinct, so they are appended without the ordered map's own linear
    // search for an existing key, which would make a large map (a tile-keyed one) quadratic.
    Json fields = Json::object();
    auto& entries = static_cast<Json::object_t::Container&>(fields.get_ref<Json::object_t&>());
    entries.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(object)));
    Py_ssize_t position = 0;
    PyObject* borrowed_key = nullptr;
    PyObject* borrowed_item = nullptr;
    while (PyDict_Next(object, &position, &borrowed_key, &borrowed_item)) {
      const auto key = py::reinterpret_borrow<py::object>(borrowed_key);
      const auto item = py::reinterpret_borrow<py::object>(borrowed_item);
      if (!PyUnicode_Check(key.ptr())) {
        throw py::type_error(fmt::format("{}: keys are strings, found a key of type {}",
                                         path.text(), python_type_name(key)));
      }
      const std::string name = utf8(key.ptr(), path);
      Json converted = to_json(item, path.field(name), depth + 1);
      entries.emplace_back(name, std::move(converted));
    }
    return fields;
  }
  if (PyIndex_Check(object)) {
    PyObject* index = PyNumber_Index(object);
    if (index == nullptr) {
      throw py::error_already_set();
    }
    return integer_to_json(py::reinterpret_steal<py::object>(index), path);
  }
  if (std::optional<Json> held = held_to_json(value)) {
    return std::move(*held);
  }
  throw py::type_error(fmt::format(
      "{}: cannot pass a value of type {}; expected None, bool, int, float, str, list, tuple, "
      "dict or a handle such as Schedule",
      path.text(), python_type_name(value)));
}

// Turns an answer's JSON into Python values. Records repeat the same few field names many
// times, so each distinct key becomes one Python string shared by every dict that holds it.
class ToPython {
 public:
  py::object convert(const Json& value) {
    switch (value.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        return py::none();
      case Json::value_t::boolean:
        return py::bool_(value.get<bool>());
      case Json::value_t::number_integer:
        return steal(PyLong_FromLongLong(value.get<std::int64_t>()));
      case Json::value_t::number_unsigned:
        return steal(PyLong_FromUnsignedLongLong(value.get<std::uint64_t>()));
      case Json::value_t::number_float:
        return steal(PyFloat_FromDouble(value.get<double>()));
      case Json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        return steal(
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
      }
      case Json::value_t::array: {
        py::list list(value.size());
        std::size_t index = 0;
        for (const Json& item : value) {
          // The list owns the new reference from here on.
          PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(index++),
                          convert(item).release().ptr());
        }
        return list;
      }
      case Json::value_t::object: {
        py::dict dict;
        for (const auto& [key, item] : value.items()) {
          if (PyDict_SetItem(dict.ptr(), key_object(key).ptr(), convert(item).ptr()) != 0) {
            throw py::error_already_set();
          }
        }
        return dict;
      }
      case Json::value_t::binary:
        break;
    }
    throw py::value_error("the answer holds binary data");
  }

 private:
  static py::object steal(PyObject* object) {
    if (object == nullptr) {
      throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(object);
  }

  // The keys are views into the answer, which outlives this converter.
  const py::object& key_object(const std::string& key) {
    auto [entry, inserted] = keys_.try_emplace(key);
    if (inserted) {
      entry->second =
          steal(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace"));
    }
    return entry->second;
  }

  std::unordered_map<std::string_view, py::object> keys_;
};

// Keeps Python's cycle collector from running while an answer is converted: the new lists and
// dicts form a tree and hold no cycles, yet a large answer would otherwise trigger collections
// over the whole heap again and again as it is built.
class PauseCycleCollector {
 public:
  PauseCycleCollector() : was_enabled_(PyGC_Disable() == 1) {}
  ~PauseCycleCollector() {
    if (was_enabled_) {
      PyGC_Enable();
    }
  }
  PauseCycleCollector(const PauseCycleCollector&) = delete;
  PauseCycleCollector& operator=(const PauseCycleCollector&) = delete;

 private:
  bool was_enabled_;
};

// A malformed request is a TypeError when an argument has the wrong shape (a missing or
// unexpected field, a value of the wrong JSON type) and a ValueError otherwise (a number out of
// range, an unknown variant or call name).
bool is_type_problem(std::string_view problem) {
  static constexpr std::array<std::string_view, 7> FOUND_TYPES = {
      ", found null",      ", found an object",  ", found an array",           ", found a string",
      ", found a boolean", ", found an integer", ", found a fractional number"};
  for (const std::string_view ending : FOUND_TYPES) {
    if (problem.ends_with(ending)) {
      return true;
    }
  }
  const bool names_field =
      problem.ends_with("\"") && (problem.find(": missing field \"") != std::string_view::npos ||
                                  problem.find(": unexpected field \"") != std::string_view::npos);
  return names_field;
}

// How long the parts of the last call took, in seconds, for measuring the module's own cost.
struct CallSeconds {
  double arguments = 0;  // Python values to JSON
  double answer = 0;     // the driver's answer: reading the arguments, the call, writing its answer
  double result = 0;     // JSON to Python values
  double free = 0;       // freeing the answer's JSON
};

CallSeconds last_call_seconds;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Answers one call: (True, result) or (False, {"kind", "message", "display"}) for a library
// failure; a malformed call raises TypeError or ValueError naming the argument's path.
py::tuple call(const std::string& name, const py::dict& args) {
  using Clock = std::chrono::steady_clock;
  const Path root("args");
  auto start = Clock::now();
  Json request = Json::object();
  request["call"] = name;
  try {
    request["args"] = to_json(args, root, 0);
  } catch (const py::type_error& error) {
    throw py::type_error(fmt::format("{}: {}", name, error.what()));
  } catch (const py::value_error& error) {
    throw py::value_error(fmt::format("{}: {}", name, error.what()));
  }
  last_call_seconds.arguments = seconds_since(start);

  start = Clock::now();
  driver::Answer answer;
  {
    py::gil_scoped_release release;
    answer = driver::answer(request);
    request = Json();
  }
  last_call_seconds.answer = seconds_since(start);

  if (answer.request_error) {
    const std::string message = fmt::format("{}: {}", name, answer.problem);
    if (is_type_problem(answer.problem)) {
      throw py::type_error(message);
    }
    throw py::value_error(message);
  }
  start = Clock::now();
  const bool succeeded = answer.json.contains("result");
  py::object value;
  {
    PauseCycleCollector pause;
    value = ToPython().convert(answer.json.at(succeeded ? "result" : "error"));
  }
  last_call_seconds.result = seconds_since(start);
  start = Clock::now();
  answer = driver::Answer();
  last_call_seconds.free = seconds_since(start);
  return py::make_tuple(succeeded, std::move(value));
}

py::list calls() {
  py::list list;
  for (const driver::Call& entry : driver::calls()) {
    list.append(py::make_tuple(std::string(entry.name), std::string(entry.parameters)));
  }
  return list;
}

std::string describe(const std::string& name) {
  auto text = driver::describe(name);
  if (!text) {
    throw py::value_error(text.error());
  }
  return std::move(*text);
}

std::string summary(const py::handle& document) {
  const Json value = to_json(document, Path("document"), 0);
  std::expected<std::string, std::string> table;
  {
    py::gil_scoped_release release;
    table = driver::summarize(value);
  }
  if (!table) {
    throw py::value_error(table.error());
  }
  return std::move(*table);
}

// ---- handles: records kept as C++ values

using compiler::BlockPlacement;
using compiler::MemoryArena;
using compiler::MemoryPolicy;
using compiler::Schedule;
using compiler::rowwise::RowShardPlacement;
using Arenas = std::vector<MemoryArena>;
using Blocks = std::vector<BlockPlacement>;
using Shards = std::vector<RowShardPlacement>;

// One record held as a C++ value that Python never changes. Planners read it in place; one that
// extends a schedule takes its value over when the handle is its only holder (the handle is then
// spent: using it raises ValueError), so a chain of appends neither converts nor copies the
// schedule; otherwise it extends a copy. A plan's `schedule` is a handle that shares the plan's
// storage, so it is copied as long as the plan is held.
template <class T>
struct HeldName;

template <class T>
class Held {
 public:
  explicit Held(std::shared_ptr<T> value) : value_(std::move(value)) {}

  const T& get() const { return *shared(); }

  // The storage, which callers only read; raises ValueError for a spent handle.
  std::shared_ptr<T> shared() const {
    if (!value_) {
      throw py::value_error(fmt::format(
          "this {} was taken over by {}, which returned the extended one; pass .copy() to a "
          "planner to keep a {} for later",
          HeldName<T>::value, taken_by_, HeldName<T>::value));
    }
    return value_;
  }

  // The value for `call` to change: this handle's own when nothing else holds it (the handle is
  // then spent), else a copy made with the GIL released.
  std::shared_ptr<T> take(std::string_view call) {
    std::shared_ptr<T> value = shared();
    if (value.use_count() == 2) {  // this handle and `value`
      value_.reset();
      taken_by_ = call;
      return value;
    }
    py::gil_scoped_release release;
    return std::make_shared<T>(*value);
  }

 private:
  std::shared_ptr<T> value_;
  std::string taken_by_;
};

// The Python name of each record that is held rather than converted: the schedule and the plans
// that hold one.
template <>
struct HeldName<Schedule> {
  static constexpr const char* value = "Schedule";
};
template <>
struct HeldName<compiler::BlockedGemmPlan> {
  static constexpr const char* value = "BlockedGemmPlan";
};
template <>
struct HeldName<compiler::attention::FlashAttentionPlan> {
  static constexpr const char* value = "FlashAttentionPlan";
};
template <>
struct HeldName<compiler::model::EncoderPlan> {
  static constexpr const char* value = "EncoderPlan";
};

template <class T>
concept Holdable = requires {
  HeldName<T>::value;
};

std::optional<Json> held_to_json(py::handle value) {
  std::optional<Json> form;
  const auto try_type = [&]<class T>(std::type_identity<T>) {
    if (!form && py::isinstance<Held<T>>(value)) {
      form = json::to_json(value.cast<const Held<T>&>().get());
    }
  };
  try_type(std::type_identity<Schedule>{});
  try_type(std::type_identity<compiler::BlockedGemmPlan>{});
  try_type(std::type_identity<compiler::attention::FlashAttentionPlan>{});
  try_type(std::type_identity<compiler::model::EncoderPlan>{});
  return form;
}

py::object to_python(const Json& value) {
  PauseCycleCollector pause;
  return ToPython().convert(value);
}

// A malformed argument, in the words and classes of `vesk.call`.
[[noreturn]] void raise_request_problem(std::string_view call, std::string_view problem) {
  const std::string message = fmt::format("{}: {}", call, problem);
  if (is_type_problem(problem)) {
    throw py::type_error(message);
  }
  throw py::value_error(message);
}

// Raises the `vesk` error class of a library failure, given its JSON form {"kind", "message",
// "display"}: the same exception that `vesk.call` raises for it.
[[noreturn]] void raise_failure(const Json& error) {
  const py::module_ package = py::module_::import("vesk");
  const py::str kind(error.at("kind").get<std::string>());
  const py::object error_class =
      package.attr("_ERROR_CLASSES").attr("get")(kind, package.attr("CompileError"));
  const py::object instance = error_class(kind, error.at("message").get<std::string>(),
                                          error.at("display").get<std::string>());
  PyErr_SetObject(error_class.ptr(), instance.ptr());
  throw py::error_already_set();
}

// Reads `value` as a T through its JSON form; a malformed one raises as `vesk.call` would,
// naming `path`.
template <class T>
T read_value(std::string_view call, const Path& path, py::handle value) {
  Json form;
  try {
    form = to_json(value, path, 0);
  } catch (const py::type_error& error) {
    throw py::type_error(fmt::format("{}: {}", call, error.what()));
  } catch (const py::value_error& error) {
    throw py::value_error(fmt::format("{}: {}", call, error.what()));
  }
  try {
    return json::read<T>(form, path);
  } catch (const json::ReadError& error) {
    raise_request_problem(call, error.display());
  }
}

template <class T>
T read_argument(std::string_view call, std::string_view name, py::handle value) {
  const Path root("args");
  return read_value<T>(call, root.field(name), value);
}

// A handle's value in place, or a plain value read into a new one.
template <Holdable T>
std::shared_ptr<const T> held_argument(std::string_view call, std::string_view name,
                                       py::handle value) {
  if (py::isinstance<Held<T>>(value)) {
    return value.cast<const Held<T>&>().shared();
  }
  return std::make_shared<const T>(read_argument<T>(call, name, value));
}

// The schedule for `call` to extend: a handle's value taken over or copied (see `Held`), or a
// plain value read.
std::shared_ptr<Schedule> schedule_to_extend(std::string_view call, py::handle value) {
  if (py::isinstance<Held<Schedule>>(value)) {
    return value.cast<Held<Schedule>&>().take(call);
  }
  return std::make_shared<Schedule>(read_argument<Schedule>(call, "schedule", value));
}

// The memory policy of a planner, or the driver's default for None.
MemoryPolicy memory_argument(std::string_view call, py::handle value) {
  if (value.is_none()) {
    static const MemoryPolicy DEFAULT = driver::default_memory_policy();
    return DEFAULT;
  }
  return read_argument<MemoryPolicy>(call, "memory", value);
}

// A held record becomes a handle; any other value its plain Python form.
template <class T>
py::object result_to_python(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (Holdable<V>) {
    return py::cast(Held<V>(std::make_shared<V>(std::forward<T>(value))));
  } else {
    return to_python(json::to_json(value));
  }
}

template <class R>
void raise_if_failed(const R& result) {
  if (!result) {
    raise_failure(json::to_json(result.error()));
  }
}

// Runs `append` with the GIL released on the schedule to extend (see `schedule_to_extend`), and
// returns the extended schedule, or (schedule, result) for a planner that returns a value. On a
// failure, which may leave a schedule changed partway, nothing is returned: a handle taken over
// stays spent.
template <class Append>
py::object appended(std::string_view call, py::handle schedule, Append&& append) {
  std::shared_ptr<Schedule> extended = schedule_to_extend(call, schedule);
  using Done = std::invoke_result_t<Append&, Schedule&>;
  std::optional<Done> done;
  {
    py::gil_scoped_release release;
    done.emplace(append(*extended));
  }
  raise_if_failed(*done);
  py::object handle = py::cast(Held<Schedule>(std::move(extended)));
  if constexpr (std::is_void_v<typename Done::value_type>) {
    return handle;
  } else {
    return py::make_tuple(std::move(handle), result_to_python(std::move(**done)));
  }
}

// Runs a planner that takes no schedule with the GIL released and returns its result.
template <class Plan>
py::object planned(Plan&& plan) {
  using Done = std::invoke_result_t<Plan&>;
  std::optional<Done> done;
  {
    py::gil_scoped_release release;
    done.emplace(plan());
  }
  raise_if_failed(*done);
  if constexpr (std::is_void_v<typename Done::value_type>) {
    return py::none();
  } else {
    return result_to_python(std::move(**done));
  }
}

// ---- the planners of the encoder chain

namespace rowwise = compiler::rowwise;
namespace attention = compiler::attention;

py::object append_affine_layer_norm(py::handle schedule, py::handle input, py::handle config,
                                    py::handle memory) {
  constexpr std::string_view CALL = "append_affine_layer_norm_f16_with_memory_policy";
  const auto shards = read_argument<Shards>(CALL, "input", input);
  const auto norm = read_argument<rowwise::AppendAffineLayerNormConfig>(CALL, "config", config);
  const auto policy = memory_argument(CALL, memory);
  return appended(CALL, schedule, [&](Schedule& extended) {
    return rowwise::append_affine_layer_norm_f16_with_memory_policy(extended, shards, norm, policy);
  });
}

py::object append_add_affine_layer_norm(py::handle schedule, py::handle residual, py::handle right,
                                        py::handle config, py::handle memory) {
  constexpr std::string_view CALL = "append_add_affine_layer_norm_f16_with_memory_policy";
  const auto left_shards = read_argument<Shards>(CALL, "residual", residual);
  const auto right_shards = read_argument<Shards>(CALL, "right", right);
  const auto norm = read_argument<rowwise::AppendAffineLayerNormConfig>(CALL, "config", config);
  const auto policy = memory_argument(CALL, memory);
  return appended(CALL, schedule, [&](Schedule& extended) {
    return rowwise::append_add_affine_layer_norm_f16_with_memory_policy(extended, left_shards,
                                                                        right_shards, norm, policy);
  });
}

py::object append_add_in_place(py::handle schedule, py::handle destination, py::handle source) {
  constexpr std::string_view CALL = "append_add_f16_row_shards_in_place";
  const auto to = read_argument<Shards>(CALL, "destination", destination);
  const auto from = read_argument<Shards>(CALL, "source", source);
  return appended(CALL, schedule, [&](Schedule& extended) {
    return rowwise::append_add_f16_row_shards_in_place(extended, to, from);
  });
}

py::object append_gemm_a16_input(py::handle schedule, py::handle input, py::handle config,
                                 py::handle memory) {
  constexpr std::string_view CALL = "append_blocked_gemm_f16_with_a16_input_with_memory_policy";
  const auto shards = read_argument<Shards>(CALL, "input", input);
  const auto gemm = read_argument<compiler::BlockedGemmConfig>(CALL, "config", config);
  const auto policy = memory_argument(CALL, memory);
  return appended(CALL, schedule, [&](Schedule& extended) {
    return compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(extended, shards,
                                                                               gemm, policy);
  });
}

py::object append_gemm_a16_blocks(py::handle schedule, py::handle input, py::handle config,
                                  py::handle memory) {
  constexpr std::string_view CALL = "append_blocked_gemm_f16_with_a16_blocks_with_memory_policy";
  const auto blocks = read_argument<Blocks>(CALL, "input", input);
  const auto gemm = read_argument<compiler::BlockedGemmConfig>(CALL, "config", config);
  const auto policy = memory_argument(CALL, memory);
  return appended(CALL, schedule, [&](Schedule& extended) {
    return compiler::append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(extended, blocks,
                                                                                gemm, policy);
  });
}

py::object append_bias(py::handle schedule, py::handle output, py::handle arenas) {
  constexpr std::string_view CALL = "append_bias_f16_c16_in_arenas";
  const auto blocks = read_argument<Blocks>(CALL, "output", output);
  const auto within = read_argument<Arenas>(CALL, "arenas", arenas);
  return appended(CALL, schedule, [&](Schedule& extended) {
    return compiler::append_bias_f16_c16_in_arenas(extended, blocks, within);
  });
}

py::object append_gelu(py::handle schedule, py::handle source, py::handle arenas) {
  constexpr std::string_view CALL = "append_c16_to_a16_blocks_gelu_f16_in_arenas";
  const auto blocks = read_argument<Blocks>(CALL, "source", source);
  const auto within = read_argument<Arenas>(CALL, "arenas", arenas);
  return appended(CALL, schedule, [&](Schedule& extended) {
    return rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(extended, blocks, within);
  });
}

py::object append_reblocking(py::handle schedule, py::handle source, py::handle columns,
                             py::handle row_block_dimension, py::handle arenas) {
  constexpr std::string_view CALL = "append_c16_to_a16_row_shards_reblocked_in_arenas";
  const auto blocks = read_argument<Blocks>(CALL, "source", source);
  const auto width = read_argument<std::uint16_t>(CALL, "columns", columns);
  const auto height =
      read_argument<std::uint16_t>(CALL, "row_block_dimension", row_block_dimension);
  const auto within = read_argument<Arenas>(CALL, "arenas", arenas);
  return appended(CALL, schedule, [&](Schedule& extended) {
    return rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(extended, blocks, width,
                                                                     height, within);
  });
}

py::object append_attention(py::handle schedule, py::handle query, py::handle key, py::handle value,
                            py::handle config, py::handle arenas) {
  constexpr std::string_view CALL = "attention::append_flash_attention_from_a16_qkv_in_arenas";
  const auto q = read_argument<Shards>(CALL, "query", query);
  const auto k = read_argument<Shards>(CALL, "key", key);
  const auto v = read_argument<Shards>(CALL, "value", value);
  const auto shape = read_argument<attention::FlashAttentionConfig>(CALL, "config", config);
  const auto within = read_argument<Arenas>(CALL, "arenas", arenas);
  return appended(CALL, schedule, [&](Schedule& extended) {
    return attention::append_flash_attention_from_a16_qkv_in_arenas(extended, q, k, v, shape,
                                                                    within);
  });
}

py::object append_attention_gather(py::handle schedule, py::handle plan, py::handle arenas) {
  constexpr std::string_view CALL = "attention::append_flash_attention_to_a16_row_shards_in_arenas";
  const auto attended = held_argument<attention::FlashAttentionPlan>(CALL, "plan", plan);
  const auto within = read_argument<Arenas>(CALL, "arenas", arenas);
  return appended(CALL, schedule, [&](Schedule& extended) {
    return attention::append_flash_attention_to_a16_row_shards_in_arenas(extended, *attended,
                                                                         within);
  });
}

py::object end_lifetimes(py::handle schedule, py::handle tensors) {
  constexpr std::string_view CALL = "end_tensor_lifetimes";
  const auto ended = read_argument<std::vector<compiler::TensorId>>(CALL, "tensors", tensors);
  return appended(CALL, schedule, [&](Schedule& extended) {
    return rowwise::end_tensor_lifetimes(extended, ended);
  });
}

py::object plan_gemm(py::handle config) {
  const auto gemm =
      read_argument<compiler::BlockedGemmConfig>("plan_blocked_gemm", "config", config);
  return planned([&] { return compiler::plan_blocked_gemm(gemm); });
}

py::object plan_encoder(py::handle config) {
  const auto model =
      read_argument<compiler::model::EncoderModelConfig>("model::plan_encoder", "config", config);
  return planned([&] { return compiler::model::plan_encoder(model); });
}

// ---- what a schedule answers

py::object validate_allocations(py::handle schedule) {
  const auto held = held_argument<Schedule>("Schedule::validate_allocations", "schedule", schedule);
  return planned([&] { return held->validate_allocations(); });
}

py::object check_dataflow(py::handle schedule) {
  const auto held = held_argument<Schedule>("Schedule::check_dataflow", "schedule", schedule);
  return planned([&] { return held->check_dataflow(); });
}

// Lowering answers are plain values; they are written as JSON with the GIL released.
template <class Lower>
py::object lowered(std::string_view call, py::handle schedule, py::handle topology,
                   py::handle options, Lower&& lower) {
  const auto held = held_argument<Schedule>(call, "schedule", schedule);
  const auto board = read_argument<exchange::Topology>(call, "topology", topology);
  const auto chosen = options.is_none()
                          ? compiler::LoweringOptions{}
                          : read_argument<compiler::LoweringOptions>(call, "options", options);
  Json form;
  std::optional<compiler::CompileError> error;
  {
    py::gil_scoped_release release;
    auto done = lower(*held, board, chosen);
    if (done) {
      form = json::to_json(*done);
    } else {
      error = std::move(done.error());
    }
  }
  if (error) {
    raise_failure(json::to_json(*error));
  }
  return to_python(form);
}

py::object lower_tile_programs(py::handle schedule, py::handle topology, py::handle options) {
  return lowered("Schedule::lower_tile_programs", schedule, topology, options,
                 [](const Schedule& held, const exchange::Topology& board,
                    const compiler::LoweringOptions& chosen) {
                   return held.lower_tile_programs(board, chosen);
                 });
}

py::object lower_exchanges(py::handle schedule, py::handle topology, py::handle options) {
  return lowered(
      "Schedule::lower_exchanges", schedule, topology, options,
      [](const Schedule& held, const exchange::Topology& board,
         const compiler::LoweringOptions& chosen) { return held.lower_exchanges(board, chosen); });
}

// ---- the handle classes

template <class T>
std::vector<std::uint8_t> packed(const T& value) {
  return Json::to_msgpack(json::to_json(value));
}

template <Holdable T, class Member>
void define_field(py::class_<Held<T>>& holder, const json::Field<T, Member>& field) {
  Member T::*member = field.member;
  holder.def_property_readonly(field.name.data(), [member](const Held<T>& held) -> py::object {
    if constexpr (std::is_same_v<Member, Schedule>) {
      // The plan's own schedule, sharing the plan's storage.
      const std::shared_ptr<T> owner = held.shared();
      return py::cast(Held<Schedule>(std::shared_ptr<Schedule>(owner, &((*owner).*member))));
    } else {
      return to_python(json::to_json(held.get().*member));
    }
  });
}

// The Python class of a held record: read-only fields converted one at a time when read (a
// fresh value each time, so changing what one read returned changes nothing else), item access
// by field name as on the plain form, `to_dict` and `from_dict` for that form, equality of the
// C++ values, and pickling in a compact binary form of the JSON one.
template <Holdable T>
py::class_<Held<T>> define_held(py::module_& module, const char* doc) {
  const std::string name = HeldName<T>::value;
  py::class_<Held<T>> holder(module, HeldName<T>::value, doc);
  // The package `vesk` is where users, and pickle, find the class.
  holder.attr("__module__") = "vesk";
  std::vector<std::string> names;
  std::apply(
      [&](const auto&... field) {
        (define_field(holder, field), ...);
        (names.emplace_back(field.name), ...);
      },
      json::RecordFields<T>::fields);
  holder.def_static(
      "from_dict",
      [name](py::handle value) {
        return Held<T>(
            std::make_shared<T>(read_value<T>(name + ".from_dict", Path("value"), value)));
      },
      py::arg("value"),
      ("from_dict(value) -> " + name +
       ": the handle of a value in its plain form (what `to_dict` gives); TypeError or "
       "ValueError naming the faulty field otherwise.")
          .c_str());
  holder.def(
      "to_dict",
      [](const Held<T>& held) {
        // Held while the GIL is released, so that no planner can take the value over meanwhile.
        const std::shared_ptr<const T> value = held.shared();
        Json form;
        {
          py::gil_scoped_release release;
          form = json::to_json(*value);
        }
        return to_python(form);
      },
      "to_dict() -> dict: the plain form, as `vesk.call` answers it.");
  holder.def(
      "copy",
      [](const Held<T>& held) {
        const std::shared_ptr<T> value = held.shared();
        py::gil_scoped_release release;
        return Held<T>(std::make_shared<T>(*value));
      },
      "copy() -> a handle of its own with an equal value, for a planner to take over while this "
      "one is kept.");
  holder.def(
      "keys",
      [names](const Held<T>&) {
        py::list listed;
        for (const std::string& field : names) listed.append(field);
        return listed;
      },
      "keys() -> [str]: the field names, in order.");
  holder.def(
      "__getitem__",
      [names](py::object self, const std::string& key) {
        if (std::ranges::find(names, key) == names.end()) {
          throw py::key_error(key);
        }
        return self.attr(key.c_str());
      },
      py::arg("key"));
  holder.def("__eq__", [](const Held<T>& self, py::handle other) -> py::object {
    if (!py::isinstance<Held<T>>(other)) {
      return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
    const Held<T>& that = other.cast<const Held<T>&>();
    return py::bool_(self.get() == that.get());
  });
  holder.attr("__hash__") = py::none();
  holder.def(py::pickle(
      [](const Held<T>& held) {
        const std::shared_ptr<const T> value = held.shared();
        std::vector<std::uint8_t> bytes;
        {
          py::gil_scoped_release release;
          bytes = packed(*value);
        }
        return py::bytes(reinterpret_cast<const char*>(bytes.data()),
                         static_cast<py::ssize_t>(bytes.size()));
      },
      [name](const py::bytes& state) {
        const std::string_view bytes = state;
        Json form = Json::from_msgpack(bytes.begin(), bytes.end(), /*strict=*/true,
                                       /*allow_exceptions=*/false);
        if (form.is_discarded()) {
          throw py::value_error(name + ": the pickled state is not a packed record");
        }
        auto value = json::from_json<T>(form, "value");
        if (!value) {
          throw py::value_error(name + ": " + value.error().display());
        }
        return Held<T>(std::make_shared<T>(std::move(*value)));
      }));
  return holder;
}

}  // namespace
}  // namespace vesk::python

PYBIND11_MODULE(_vesk, module) {
  namespace vp = vesk::python;
  module.doc() =
      "The vesk driver's call table for Python; use the package `vesk`, which builds on it.";
  module.def("call", &vp::call, py::arg("name"), py::arg("args"),
             "call(name, args) -> (True, result) or (False, error): answers one call of the "
             "driver's table; a malformed call raises TypeError or ValueError.");
  module.def("calls", &vp::calls,
             "calls() -> [(name, parameters)]: every call of the table, in alphabetical order.");
  module.def("describe", &vp::describe, py::arg("name"),
             "describe(name) -> str: what call `name` takes and answers, as `vesk call --describe` "
             "prints it; ValueError for an unknown call.");
  module.def("summary", &vp::summary, py::arg("document"),
             "summary(document) -> str: the table that `vesk summary` prints for the schedule in "
             "document; ValueError when it holds none.");
  module.def(
      "last_call_seconds",
      [] {
        py::dict seconds;
        seconds["arguments"] = vp::last_call_seconds.arguments;
        seconds["answer"] = vp::last_call_seconds.answer;
        seconds["result"] = vp::last_call_seconds.result;
        seconds["free"] = vp::last_call_seconds.free;
        return seconds;
      },
      "last_call_seconds() -> dict: how long the last call spent turning its arguments into "
      "JSON, in the driver, turning the answer into Python values and freeing the answer.");
  // Handles.
  auto schedule = vp::define_held<vesk::compiler::Schedule>(
      module,
      "A schedule kept as the library's own value: the planners take and return it without "
      "converting it. Immutable: a planner returns a new schedule and leaves this one as it was. "
      "Fields (`phases`, `allocations`, `tile_count`, ...) are converted when read.");
  schedule.def("__repr__", [](const vp::Held<vesk::compiler::Schedule>& held) {
    return fmt::format("<vesk.Schedule: {} tiles, {} phases, {} allocations>",
                       held.get().tile_count, held.get().phases.size(),
                       held.get().allocations.size());
  });
  const auto lowering_args = [] {
    return std::make_tuple(py::arg("topology") = py::str("kelda"), py::arg("options") = py::none());
  };
  schedule.def("validate_allocations", &vp::validate_allocations,
               "validate_allocations() -> None: proves the SRAM plan sound; raises SramError "
               "naming the first violation.");
  schedule.def("check_dataflow", &vp::check_dataflow,
               "check_dataflow() -> None: proves that every kernel and transfer reads live data "
               "written before it; raises GraphError naming the first fault.");
  std::apply(
      [&](auto... args) {
        schedule.def("lower_tile_programs", &vp::lower_tile_programs, args...,
                     "lower_tile_programs(topology='kelda', options=None) -> list: one program "
                     "per tile, in plain form; options are the lowering options, such as "
                     "{'packing': 'Packed'}.");
        schedule.def("lower_exchanges", &vp::lower_exchanges, args...,
                     "lower_exchanges(topology='kelda', options=None) -> list: one lowered "
                     "exchange phase per exchange phase, in plain form.");
        module.def("lower_tile_programs", &vp::lower_tile_programs, py::arg("schedule"), args...);
      },
      lowering_args());
  module.def("validate_allocations", &vp::validate_allocations, py::arg("schedule"));
  module.def("check_dataflow", &vp::check_dataflow, py::arg("schedule"));
  vp::define_held<vesk::compiler::BlockedGemmPlan>(
      module,
      "A blocked GEMM plan held as the library's value: `schedule` is a Schedule, the "
      "placements (`left`, `right`, `output`) are converted when read.");
  vp::define_held<vesk::compiler::attention::FlashAttentionPlan>(
      module,
      "An attention plan held as the library's value, as "
      "`append_flash_attention_from_a16_qkv_in_arenas` returns it and "
      "`append_flash_attention_to_a16_row_shards_in_arenas` takes it.");
  vp::define_held<vesk::compiler::model::EncoderPlan>(
      module,
      "A whole encoder's plan held as the library's value: `schedule` is a Schedule; "
      "`input`, `parameters`, `output` and `report` are converted when read.");

  // The planners of the encoder chain. Each takes a Schedule (or its plain form) and returns
  // the extended Schedule, with the planner's result when it has one: (schedule, result).
  const auto memory = [] { return py::arg("memory") = py::none(); };
  module.def("append_affine_layer_norm_f16_with_memory_policy", &vp::append_affine_layer_norm,
             py::arg("schedule"), py::arg("input"), py::arg("config"), memory(),
             "-> (Schedule, {'output', 'affine'}): a layer norm of the row shards `input`; "
             "`memory` None is the default memory policy.");
  module.def("append_add_affine_layer_norm_f16_with_memory_policy",
             &vp::append_add_affine_layer_norm, py::arg("schedule"), py::arg("residual"),
             py::arg("right"), py::arg("config"), memory(),
             "-> (Schedule, {'output', 'affine'}): LN(residual + right) on row shards.");
  module.def("append_add_f16_row_shards_in_place", &vp::append_add_in_place, py::arg("schedule"),
             py::arg("destination"), py::arg("source"),
             "-> (Schedule, shards): destination += source, in place.");
  module.def("append_blocked_gemm_f16_with_a16_input_with_memory_policy",
             &vp::append_gemm_a16_input, py::arg("schedule"), py::arg("input"), py::arg("config"),
             memory(),
             "-> (Schedule, {'right', 'output'}): a GEMM whose left side is A16 row shards.");
  module.def("append_blocked_gemm_f16_with_a16_blocks_with_memory_policy",
             &vp::append_gemm_a16_blocks, py::arg("schedule"), py::arg("input"), py::arg("config"),
             memory(), "-> (Schedule, {'right', 'output'}): a GEMM whose left side is A16 blocks.");
  module.def("append_bias_f16_c16_in_arenas", &vp::append_bias, py::arg("schedule"),
             py::arg("output"), py::arg("arenas"),
             "-> (Schedule, bias blocks): adds a bias to the C16 output blocks of a GEMM.");
  module.def("append_c16_to_a16_blocks_gelu_f16_in_arenas", &vp::append_gelu, py::arg("schedule"),
             py::arg("source"), py::arg("arenas"),
             "-> (Schedule, blocks): GeLU of C16 blocks into A16 blocks.");
  module.def("append_c16_to_a16_row_shards_reblocked_in_arenas", &vp::append_reblocking,
             py::arg("schedule"), py::arg("source"), py::arg("columns"),
             py::arg("row_block_dimension"), py::arg("arenas"),
             "-> (Schedule, shards): C16 blocks gathered into A16 row shards.");
  module.def("append_flash_attention_from_a16_qkv_in_arenas", &vp::append_attention,
             py::arg("schedule"), py::arg("query"), py::arg("key"), py::arg("value"),
             py::arg("config"), py::arg("arenas"),
             "-> (Schedule, FlashAttentionPlan): attention over Q, K and V row shards.");
  module.def("append_flash_attention_to_a16_row_shards_in_arenas", &vp::append_attention_gather,
             py::arg("schedule"), py::arg("plan"), py::arg("arenas"),
             "-> (Schedule, shards): the attention outputs gathered into row shards.");
  module.def("end_tensor_lifetimes", &vp::end_lifetimes, py::arg("schedule"), py::arg("tensors"),
             "-> Schedule: the given tensors' storage ends with the schedule's last phase.");
  module.def("plan_blocked_gemm", &vp::plan_gemm, py::arg("config"), "-> BlockedGemmPlan");
  module.def("plan_encoder", &vp::plan_encoder, py::arg("config"), "-> EncoderPlan");
}
