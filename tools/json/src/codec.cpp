/*
 * Implements the shared parts of the JSON codecs: paths that name where a value sits, short type
 * names and kind-variant description lines, the object reader that checks fields, and the scalar
 * readers for booleans, floats, strings and integer keys. Every read fault goes through fail,
 * which turns the current Path into text and throws ReadError, so a reader never returns after a
 * fault. An ObjectReader is built on an object, its fields are taken with find, and finish is
 * called last to refuse any key that was not taken.
 */
#include "vesk/json/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vesk::json {

// Paths are linked to their parents, so the chain is gathered leaf first and walked root first; a
// root with an empty key, then index 2, then key "args" gives "[2].args".
std::string Path::text() const {
  std::vector<const Path*> chain;
  for (const Path* step = this; step != nullptr; step = step->parent_) {
    chain.push_back(step);
  }
  std::string text;
  for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
    const Path& part = **step;
    if (part.parent_ == nullptr) {
      text += part.key_;
    } else if (part.key_.empty()) {
      text += fmt::format("[{}]", part.index_);
    } else {
      // The dot is left out only when nothing has been written yet, as under a root with an empty
      // key.
      text += text.empty() ? "" : ".";
      text += part.key_;
    }
  }
  return text;
}

std::string short_type_name(std::string_view qualified) {
  // The namespaces of the libraries and of this driver, which every record name would repeat;
  // the ones below them ("model::", "attention::") tell records of different areas apart.
  static constexpr std::array<std::string_view, 6> PREFIXES = {
      "vesk::compiler::", "vesk::exchange::",        "vesk::driver::",
      "vesk::json::",     "(anonymous namespace)::", "{anonymous}::"};
  std::string name(qualified);
  for (const std::string_view prefix : PREFIXES) {
    // Each prefix is erased wherever it occurs, template arguments included, and the search
    // resumes where the erasure was; "std::vector<vesk::compiler::Tensor>" becomes
    // "std::vector<Tensor>".
    for (auto at = name.find(prefix); at != std::string::npos; at = name.find(prefix, at)) {
      name.erase(at, prefix.size());
    }
  }
  return name;
}

std::string kind_variant(std::string_view kind,
                         std::initializer_list<std::pair<std::string_view, std::string>> payload) {
  // Doubled braces print as literal braces; the type text goes in unquoted, so
  // kind_variant("HomeAlias", {{"source", "an integer"}}) gives {"kind": "HomeAlias", "source": an
  // integer}.
  std::string line = fmt::format("{{\"kind\": \"{}\"", kind);
  for (const auto& [name, type] : payload) {
    line += fmt::format(", \"{}\": {}", name, type);
  }
  return line + "}";
}

std::string ReadError::display() const {
  // An empty path, the root with no key, shows the message alone.
  return path.empty() ? message : fmt::format("{}: {}", path, message);
}

// fail never returns, so callers such as ObjectReader::find go on using the value only when the
// check passed.
void fail(const Path& path, std::string message) {
  throw ReadError{path.text(), std::move(message)};
}

std::string_view type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    // Signed and unsigned integers share one name, so messages do not show how the library stored
    // the number.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a fractional number";
    case Json::value_t::binary:
      return "binary data";
    case Json::value_t::discarded:
      return "nothing";
  }
  return "an unknown value";
}

// The object check comes first, so has, find and finish may assume an object.
ObjectReader::ObjectReader(const Json& value, const Path& path) : value_(value), path_(path) {
  if (!value.is_object()) {
    fail(path, fmt::format("expected an object, found {}", type_name(value)));
  }
}

bool ObjectReader::has(std::string_view name) const {
  // has does not mark the field as used, so an optional field that is present must still be taken
  // with find or finish will refuse it.
  return value_.contains(std::string(name));
}

const Json& ObjectReader::find(std::string_view name) {
  const auto found = value_.find(std::string(name));
  if (found == value_.end()) {
    fail(path_, fmt::format("missing field \"{}\"", name));
  }
  // used_ keeps the view passed in, so the name must stay alive until finish has run.
  used_.push_back(name);
  return *found;
}

// Call after every find; the first key met that was never taken is reported as unexpected, and a
// name found twice is harmless.
void ObjectReader::finish() const {
  for (const auto& [key, item] : value_.items()) {
    if (std::ranges::find(used_, std::string_view(key)) == used_.end()) {
      fail(path_, fmt::format("unexpected field \"{}\"", key));
    }
  }
}

std::string integer_name(std::size_t bits, bool is_signed) {
  // Only 8 takes "an": 8 gives "an 8-bit unsigned integer", 16 gives "a 16-bit unsigned integer".
  return fmt::format("{} {}-bit {} integer", bits == 8 ? "an" : "a", bits,
                     is_signed ? "signed" : "unsigned");
}

std::string fmt_out_of_range(const std::string& number, const std::string& what) {
  return fmt::format("{} is out of range for {}", number, what);
}

bool Codec<bool>::read(const Json& value, const Path& path) {
  // No coercion: 0, 1 or "true" are refused.
  if (!value.is_boolean()) {
    fail(path, fmt::format("expected a boolean, found {}", type_name(value)));
  }
  return value.get<bool>();
}

Json Codec<float>::write(float value) {
  if (!std::isfinite(value)) {
    // NaN and the infinities become null, which the float reader refuses.
    return nullptr;
  }
  // The shortest decimal that reads back as this float, held as the double nearest to it: the
  // JSON writer prints that double by its own shortest form, which is the same digits.
  const std::string text = fmt::format("{}", value);
  // For 0.1f the text is "0.1", so the stored double is 0.1 and not the float's exact value
  // 0.100000001490116...
  return std::strtod(text.c_str(), nullptr);
}

float Codec<float>::read(const Json& value, const Path& path) {
  // NaN and the infinities are written as null, but no call takes them: a float read is finite.
  if (!value.is_number()) {
    fail(path, fmt::format("expected a number, found {}", type_name(value)));
  }
  const double number = value.get<double>();
  // Halfway between the largest float and the next power of two: anything at or beyond it
  // would round to infinity.
  constexpr double FLOAT_ROUNDING_LIMIT = 0x1.ffffffp+127;
  // The negated comparison also refuses NaN; integers are accepted, and 3.5e38, beyond the float
  // maximum of about 3.40e38, fails here.
  if (!(std::fabs(number) < FLOAT_ROUNDING_LIMIT)) {
    fail(path, fmt_out_of_range(value.dump(), "a 32-bit float"));
  }
  return static_cast<float>(number);
}

std::string Codec<std::string>::read(const Json& value, const Path& path) {
  if (!value.is_string()) {
    fail(path, fmt::format("expected a string, found {}", type_name(value)));
  }
  return value.get<std::string>();
}

// Reads an object key as an unsigned decimal that fits in the given number of bits.
std::uint64_t read_integer_key(const std::string& key, std::size_t bits, const Path& path) {
  std::uint64_t number = 0;
  const char* end = key.data() + key.size();
  const auto [stop, error] = std::from_chars(key.data(), end, number);
  // Empty keys, signs, trailing characters, leading zeros and values beyond 64 bits all fail here:
  // "0" and "12" pass, while "012", "+1" and "12a" do not.
  const bool decimal = !key.empty() && error == std::errc{} && stop == end &&
                       (key.size() == 1 || key.front() != '0');
  if (!decimal) {
    fail(path, fmt::format("key \"{}\" is not a decimal integer", key));
  }
  // With bits 16, "70000" shifts to 1 and is refused; bits of 64 skip the check, a shift by 64
  // being undefined.
  if (bits < 64 && number >> bits != 0) {
    fail(path, fmt_out_of_range(key, integer_name(bits, /*is_signed=*/false)));
  }
  return number;
}

}  // namespace vesk::json
