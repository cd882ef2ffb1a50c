// The JSON form of the library's records, as the `vesk` driver reads and writes it: every record
// type has a `Codec` that writes it in field order and reads it back, rejecting a malformed value
// with an error that names the field path ("args.schedule.allocations[3].tile") and the fault.
// This header holds the machinery and the codecs of plain values; the records' own are beside it.
#pragma once

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk::json {

// Objects keep their keys in insertion order, so records come out in field order.
using Json = nlohmann::ordered_json;

// Where a value sits in the document, kept as a chain of stack frames and only turned into text
// when a read fails, so that reading a large schedule builds no strings.
class Path {
 public:
  Path() = default;
  explicit Path(std::string_view root) : key_(root) {}

  Path field(std::string_view name) const { return Path(this, name, 0); }
  Path at(std::size_t index) const { return Path(this, {}, index); }

  // "args.schedule.allocations[3].tile"; "the request" for an empty root.
  std::string text() const;

 private:
  Path(const Path* parent, std::string_view key, std::size_t index)
      : parent_(parent), key_(key), index_(index) {}

  const Path* parent_ = nullptr;
  std::string_view key_;  // empty for an array element
  std::size_t index_ = 0;
};

// A value that is not the JSON form of the type expected at `path`.
struct ReadError {
  std::string path;
  std::string message;

  // "{path}: {message}".
  std::string display() const;

  bool operator==(const ReadError&) const = default;
};

// Throws the ReadError for `path`; readers unwind through it to the nearest `from_json` or call.
[[noreturn]] void fail(const Path& path, std::string message);

// The JSON type of a value in words, for messages: "a string", "an array", "null", ...
std::string_view type_name(const Json& value);

// Codec<T>::write(const T&) -> Json and Codec<T>::read(const Json&, const Path&) -> T (which
// throws ReadError). Specialised below for plain values and beside this header for records.
template <class T>
struct Codec;

template <class T>
Json to_json(const T& value) {
  return Codec<T>::write(value);
}

// Reads `value` as a T; throws ReadError.
template <class T>
T read(const Json& value, const Path& path) {
  return Codec<T>::read(value, path);
}

template <class T>
std::expected<T, ReadError> from_json(const Json& value, std::string_view root = {}) {
  try {
    return read<T>(value, Path(root));
  } catch (ReadError& error) {
    return std::unexpected(std::move(error));
  }
}

// An object being read field by field. `finish` rejects keys that no `get` asked for, so a
// misspelt field is reported instead of silently taking no part.
class ObjectReader {
 public:
  // Fails unless `value` is an object.
  ObjectReader(const Json& value, const Path& path);

  template <class T>
  T get(std::string_view name) {
    return read<T>(find(name), path_.field(name));
  }

  bool has(std::string_view name) const;
  const Path& path() const { return path_; }

  // Fails on the first key, in document order, that was never asked for.
  void finish() const;

 private:
  // The value under `name`; fails when it is missing.
  const Json& find(std::string_view name);

  const Json& value_;
  const Path& path_;
  std::vector<std::string_view> used_;
};

// ---- descriptions: the JSON form of a type in words, for `vesk call --describe`
//
// Every codec also has `static std::string describe(Glossary&)`, derived from the same field
// lists and variant names that it reads and writes: it returns the type's name in a description
// ("u16", "[Allocation]", "Schedule") and, for a named type, adds its definition to the glossary
// the first time the type is mentioned.

// One named type: a record and its fields, or a choice and its variants.
struct TypeDefinition {
  std::string name;                // "BlockedGemmConfig", "attention::FlashAttentionConfig"
  std::string form;                // "an object", "one of these strings", ...
  std::vector<std::string> lines;  // one per field or variant

  bool operator==(const TypeDefinition&) const = default;
};

// The named types mentioned so far, in order of first mention.
class Glossary {
 public:
  template <class T>
  std::string type() {
    return Codec<T>::describe(*this);
  }

  // Adds the definition of `name`, with the lines that `lines()` makes, unless it is already
  // known; returns `name`. The name is entered before its lines are made, so a type that
  // mentions itself ends.
  template <class Lines>
  std::string named(std::string name, std::string_view form, Lines&& lines) {
    if (!index_.contains(name)) {
      const std::size_t slot = definitions_.size();
      index_.emplace(name, slot);
      definitions_.push_back(TypeDefinition{name, std::string(form), {}});
      std::vector<std::string> made = lines();
      definitions_[slot].lines = std::move(made);
    }
    return name;
  }

  const std::vector<TypeDefinition>& definitions() const { return definitions_; }

 private:
  std::vector<TypeDefinition> definitions_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// The library name of a type as the compiler spells it, without the library's namespaces:
// "Schedule", "model::EncoderModelConfig", "AllocationKind::Variant".
std::string short_type_name(std::string_view qualified);

template <class T>
std::string type_name() {
  // The compiler's own spelling of T, inside this function's signature: "[with T = X; ...]" or
  // "[T = X]".
  constexpr std::string_view signature = __PRETTY_FUNCTION__;
  constexpr std::string_view marker = "T = ";
  const std::size_t start = signature.find(marker) + marker.size();
  const std::size_t end = signature.find_first_of(";]", start);
  return short_type_name(signature.substr(start, end - start));
}

// The line of one variant of a choice written as an object whose "kind" names the variant,
// followed by its payload fields: {"kind": "HomeAlias", "source": u32}.
std::string kind_variant(
    std::string_view kind,
    std::initializer_list<std::pair<std::string_view, std::string>> payload = {});

// How a choice with payloads is written, for its definition.
inline constexpr std::string_view KIND_CHOICE = "an object whose \"kind\" names the variant";

// ---- plain values

// "a 16-bit unsigned integer", for messages.
std::string integer_name(std::size_t bits, bool is_signed);
// "{number} is out of range for {what}".
std::string fmt_out_of_range(const std::string& number, const std::string& what);

template <std::integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
  static Json write(T value) { return value; }
  static std::string describe(Glossary&) {
    return fmt::format("{}{}", std::is_signed_v<T> ? "i" : "u", sizeof(T) * 8);
  }
  // Defined in the class: clang rejects an out-of-line member of a constrained specialisation.
  static T read(const Json& value, const Path& path) {
    const auto out_of_range = [&](auto number) {
      fail(path, fmt_out_of_range(std::to_string(number),
                                  integer_name(sizeof(T) * 8, std::is_signed_v<T>)));
    };
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (!std::in_range<T>(number)) {
        out_of_range(number);
      }
      return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
      const auto number = value.get<std::int64_t>();
      if (!std::in_range<T>(number)) {
        out_of_range(number);
      }
      return static_cast<T>(number);
    }
    fail(path, fmt::format("expected {}, found {}",
                           integer_name(sizeof(T) * 8, std::is_signed_v<T>), type_name(value)));
  }
};

template <>
struct Codec<bool> {
  static Json write(bool value) { return value; }
  static std::string describe(Glossary&) { return "bool"; }
  static bool read(const Json& value, const Path& path);
};

// A 32-bit float is written as the shortest decimal that reads back as the same float; NaN and
// the infinities, which JSON cannot hold, are written as null. Reading takes finite numbers only:
// null, or a number beyond the float range, is refused.
template <>
struct Codec<float> {
  static Json write(float value);
  static std::string describe(Glossary&) { return "f32"; }
  static float read(const Json& value, const Path& path);
};

template <>
struct Codec<std::string> {
  static Json write(const std::string& value) { return value; }
  static std::string describe(Glossary&) { return "string"; }
  static std::string read(const Json& value, const Path& path);
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string describe(Glossary& glossary) {
    return fmt::format("[{}]", glossary.type<T>());
  }
  static Json write(const std::vector<T>& values) {
    Json array = Json::array();
    array.get_ref<Json::array_t&>().reserve(values.size());
    for (const T& value : values) {
      array.push_back(to_json(value));
    }
    return array;
  }
  static std::vector<T> read(const Json& value, const Path& path) {
    if (!value.is_array()) {
      fail(path, fmt::format("expected an array, found {}", type_name(value)));
    }
    std::vector<T> values;
    values.reserve(value.size());
    for (std::size_t index = 0; index < value.size(); ++index) {
      values.push_back(json::read<T>(value[index], path.at(index)));
    }
    return values;
  }
};

// A fixed-length list, such as a nine-word instruction row.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::string describe(Glossary& glossary) {
    return fmt::format("[{}; {}]", glossary.type<T>(), N);
  }
  static Json write(const std::array<T, N>& values) {
    Json array = Json::array();
    for (const T& value : values) {
      array.push_back(to_json(value));
    }
    return array;
  }
  static std::array<T, N> read(const Json& value, const Path& path) {
    if (!value.is_array() || value.size() != N) {
      fail(path,
           value.is_array()
               ? fmt::format("expected an array of {} values, found {}", N, value.size())
               : fmt::format("expected an array of {} values, found {}", N, type_name(value)));
    }
    std::array<T, N> values{};
    for (std::size_t index = 0; index < N; ++index) {
      values[index] = json::read<T>(value[index], path.at(index));
    }
    return values;
  }
};

// A tuple or pair, such as a cost triple or a half-open index range: an array of its elements
// in order.
template <class... T>
struct Codec<std::tuple<T...>> {
  static std::string describe(Glossary& glossary) {
    std::string elements;
    ((elements += fmt::format("{}{}", elements.empty() ? "" : ", ", glossary.type<T>())), ...);
    return fmt::format("[{}]", elements);
  }
  static Json write(const std::tuple<T...>& values) {
    Json array = Json::array();
    std::apply([&](const auto&... value) { (array.push_back(to_json(value)), ...); }, values);
    return array;
  }
  static std::tuple<T...> read(const Json& value, const Path& path) {
    if (!value.is_array() || value.size() != sizeof...(T)) {
      fail(path, value.is_array() ? fmt::format("expected an array of {} values, found {}",
                                                sizeof...(T), value.size())
                                  : fmt::format("expected an array of {} values, found {}",
                                                sizeof...(T), type_name(value)));
    }
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::tuple<T...>{json::read<T>(value[I], path.at(I))...};
    }
    (std::index_sequence_for<T...>{});
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static std::string describe(Glossary& glossary) {
    return Codec<std::tuple<A, B>>::describe(glossary);
  }
  static Json write(const std::pair<A, B>& values) {
    return Codec<std::tuple<A, B>>::write(std::tuple<A, B>(values.first, values.second));
  }
  static std::pair<A, B> read(const Json& value, const Path& path) {
    auto [first, second] = Codec<std::tuple<A, B>>::read(value, path);
    return {std::move(first), std::move(second)};
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string describe(Glossary& glossary) {
    return fmt::format("{} or null", glossary.type<T>());
  }
  static Json write(const std::optional<T>& value) {
    return value ? to_json(*value) : Json(nullptr);
  }
  static std::optional<T> read(const Json& value, const Path& path) {
    if (value.is_null()) {
      return std::nullopt;
    }
    return json::read<T>(value, path);
  }
};

// Reads an object key as a decimal integer of type K (a tile number); fails naming the key.
std::uint64_t read_integer_key(const std::string& key, std::size_t bits, const Path& path);

// An ordered map is an object; integer keys are decimal strings, ascending in numeric order.
template <class K, class V>
struct Codec<std::map<K, V>> {
  // Integer keys are written as decimal strings: {u16: V} is an object keyed by "0", "1", ...
  static std::string describe(Glossary& glossary) {
    return fmt::format("{{{}: {}}}", glossary.type<K>(), glossary.type<V>());
  }
  static Json write(const std::map<K, V>& map) {
    Json object = Json::object();
    // The map's keys are distinct, so each entry is appended without searching for its key.
    auto& entries = object.get_ref<Json::object_t&>();
    entries.reserve(map.size());
    for (const auto& [key, value] : map) {
      if constexpr (std::same_as<K, std::string>) {
        entries.emplace_back(key, to_json(value));
      } else {
        entries.emplace_back(std::to_string(key), to_json(value));
      }
    }
    return object;
  }
  static std::map<K, V> read(const Json& value, const Path& path) {
    if (!value.is_object()) {
      fail(path, fmt::format("expected an object, found {}", type_name(value)));
    }
    std::map<K, V> map;
    for (const auto& [key, item] : value.items()) {
      const Path item_path = path.field(key);
      if constexpr (std::same_as<K, std::string>) {
        map.emplace(key, json::read<V>(item, item_path));
      } else {
        static_assert(std::unsigned_integral<K>);
        const auto number = static_cast<K>(read_integer_key(key, sizeof(K) * 8, item_path));
        map.emplace(number, json::read<V>(item, item_path));
      }
    }
    return map;
  }
};

// ---- choices without payload: a string holding the variant's name

// Specialise with `static constexpr std::array<std::pair<E, std::string_view>, N> values`.
template <class E>
struct EnumNames;

template <class E>
requires std::is_enum_v<E> && requires {
  EnumNames<E>::values;
}
struct Codec<E> {
  static std::string describe(Glossary& glossary) {
    return glossary.named(type_name<E>(), "one of these strings", [] {
      std::vector<std::string> lines;
      for (const auto& [variant, name] : EnumNames<E>::values) {
        lines.push_back(fmt::format("\"{}\"", name));
      }
      return lines;
    });
  }
  static Json write(E value) {
    for (const auto& [variant, name] : EnumNames<E>::values) {
      if (variant == value) {
        return std::string(name);
      }
    }
    return nullptr;  // not a declared variant; unreachable for values the library makes
  }
  static E read(const Json& value, const Path& path) {
    if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      for (const auto& [variant, name] : EnumNames<E>::values) {
        if (name == text) {
          return variant;
        }
      }
    }
    std::string names;
    for (const auto& [variant, name] : EnumNames<E>::values) {
      names += fmt::format("{}{}", names.empty() ? "" : ", ", name);
    }
    fail(path, value.is_string()
                   ? fmt::format("expected one of {}, found \"{}\"", names,
                                 value.get_ref<const std::string&>())
                   : fmt::format("expected one of {}, found {}", names, type_name(value)));
  }
};

// ---- records: an object of the record's fields by name, in declaration order

// An optional field may be left out of a record being read; it then keeps the value it has in a
// default-constructed record, which is its default. It is always written.
enum class Presence : bool { Required, Optional };

template <class Record, class Member>
struct Field {
  std::string_view name;
  Member Record::*member;
  Presence presence = Presence::Required;
};
// Spelled out for compilers without deduction of aggregate class templates.
template <class Record, class Member>
Field(std::string_view, Member Record::*) -> Field<Record, Member>;
template <class Record, class Member>
Field(std::string_view, Member Record::*, Presence) -> Field<Record, Member>;

// Specialise with `static constexpr auto fields = std::tuple{Field{"name", &Record::name}, ...}`
// listing every field in declaration order, `Presence::Optional` after the member of a field
// whose default means what a caller usually wants; the codec below then serves all three uses.
template <class Record>
struct RecordFields;

template <class Record>
requires requires {
  RecordFields<Record>::fields;
}
struct Codec<Record> {
  // "name: type", and ", optional (default D)" for an optional field.
  static std::string describe(Glossary& glossary) {
    return glossary.named(type_name<Record>(), "an object", [&] {
      const Record defaults{};
      std::vector<std::string> lines;
      std::apply(
          [&](const auto&... field) {
            (lines.push_back(fmt::format(
                 "{}: {}{}", field.name,
                 glossary.type<std::remove_cvref_t<decltype(defaults.*(field.member))>>(),
                 field.presence == Presence::Optional
                     ? fmt::format(", optional (default {})",
                                   to_json(defaults.*(field.member)).dump())
                     : "")),
             ...);
          },
          RecordFields<Record>::fields);
      return lines;
    });
  }
  static Json write(const Record& record) {
    Json object = Json::object();
    // The field names are distinct, so each entry is appended without searching for its key.
    auto& entries = object.get_ref<Json::object_t&>();
    entries.reserve(std::tuple_size_v<std::remove_cvref_t<decltype(RecordFields<Record>::fields)>>);
    std::apply(
        [&](const auto&... field) {
          (entries.emplace_back(std::string(field.name), to_json(record.*(field.member))), ...);
        },
        RecordFields<Record>::fields);
    return object;
  }
  static Record read(const Json& value, const Path& path) {
    ObjectReader reader(value, path);
    Record record{};
    std::apply(
        [&](const auto&... field) {
          ((field.presence == Presence::Optional && !reader.has(field.name)
                ? void()
                : void(record.*(field.member) =
                           reader.get<std::remove_cvref_t<decltype(record.*(field.member))>>(
                               field.name))),
           ...);
        },
        RecordFields<Record>::fields);
    reader.finish();
    return record;
  }
};

}  // namespace vesk::json
