// The extension module `vesk._vesk`: the `vesk` driver's call table and schedule summary for
// Python. Arguments are turned from Python values into the driver's JSON form, answered by the
// same `driver::answer` that serves `vesk call` (with the GIL released), and turned back. The
// pure-Python package `vesk` builds the public interface and the error classes on top of it.

// Python's header comes before any other, as Python requires.
// clang-format off
#include <pybind11/pybind11.h>
// clang-format on

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vesk/driver/calls.hpp"
#include "vesk/driver/summary.hpp"
#include "vesk/json/codec.hpp"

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
  throw py::type_error(fmt::format(
      "{}: cannot pass a value of type {}; expected None, bool, int, float, str, list, tuple or "
      "dict",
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
}
