/*
 * Reads and writes a tile topology as JSON. The board's built-in table is spelled as the bare
 * string "kelda", and any other topology as an object holding its logical_to_physical table. The
 * built-in table is built once and compared against on write, so a topology equal to it writes
 * back as the string.
 */
#include "vesk/json/exchange.hpp"

namespace vesk::json {
namespace {

constexpr std::string_view KELDA = "kelda";

const exchange::Topology& kelda() {
  static const exchange::Topology board = exchange::Topology::kelda();
  return board;
}

}  // namespace

std::string Codec<exchange::Topology>::describe(Glossary& glossary) {
  return glossary.named(type_name<exchange::Topology>(), "the string \"kelda\" or an object", [&] {
    return std::vector<std::string>{
        "\"kelda\": the board's own table",
        fmt::format("{{\"logical_to_physical\": {}}}", glossary.type<std::vector<std::uint16_t>>()),
    };
  });
}

Json Codec<exchange::Topology>::write(const exchange::Topology& topology) {
  // This compares values, not identity, so a hand-built table equal to the built-in one also
  // writes as "kelda".
  if (topology == kelda()) {
    return KELDA;
  }
  Json object = Json::object();
  object["logical_to_physical"] = to_json(topology.logical_to_physical);
  return object;
}

exchange::Topology Codec<exchange::Topology>::read(const Json& value, const Path& path) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>() != KELDA) {
      fail(path, fmt::format("expected \"kelda\" or an object, found \"{}\"",
                             value.get_ref<const std::string&>()));
    }
    return kelda();
  }
  if (!value.is_object()) {
    fail(path, fmt::format("expected \"kelda\" or an object, found {}", type_name(value)));
  }
  ObjectReader object(value, path);
  exchange::Topology topology{object.get<std::vector<std::uint16_t>>("logical_to_physical")};
  object.finish();
  return topology;
}

}  // namespace vesk::json
