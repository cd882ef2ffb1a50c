/*
 * Converts the steps of a lowered tile program to and from JSON objects tagged by kind. Exchange
 * steps carry a phase, an epoch and a row of instruction words held behind a shared pointer, and
 * IdleCompute steps carry an op and a phase. Compute steps flatten their command's fields beside
 * kind instead of nesting them. Reading a Compute step strips kind and hands the rest to the
 * command's own reader.
 */
#include "vesk/json/lowering.hpp"

#include <memory>

namespace vesk::json {

using compiler::ComputeStep;
using compiler::ExchangeStep;
using compiler::IdleComputeStep;
using compiler::LoweredTileStep;
using compiler::SharedWords;

std::string Codec<SharedWords>::describe(Glossary& glossary) {
  return glossary.type<std::vector<std::uint32_t>>();
}

// The command's fields follow the kind of a compute step at the same level. Named here: the type
// is an alias of a variant, which the compiler spells out.
std::string Codec<LoweredTileStep>::describe(Glossary& glossary) {
  return glossary.named("LoweredTileStep", KIND_CHOICE, [&] {
    return std::vector<std::string>{
        kind_variant("Exchange", {{"phase", glossary.type<std::uint64_t>()},
                                  {"epoch", glossary.type<std::uint64_t>()},
                                  {"row", glossary.type<SharedWords>()}}),
        fmt::format("{{\"kind\": \"Compute\", ...the fields of {}}}",
                    glossary.type<compiler::LoweredComputeCommand>()),
        kind_variant("IdleCompute", {{"op", glossary.type<compiler::OpId>()},
                                     {"phase", glossary.type<std::uint64_t>()}}),
    };
  });
}

Json Codec<SharedWords>::write(const SharedWords& words) {
  // A SharedWords with no vector behind it writes as an empty array, so it reads back as a present
  // but empty vector, not a null pointer.
  return words.words ? to_json(*words) : Json::array();
}

SharedWords Codec<SharedWords>::read(const Json& value, const Path& path) {
  // Each read allocates its own vector, so rows read from different steps never share storage even
  // when their words are equal.
  return SharedWords{std::make_shared<const std::vector<std::uint32_t>>(
      json::read<std::vector<std::uint32_t>>(value, path))};
}

Json Codec<LoweredTileStep>::write(const LoweredTileStep& step) {
  Json object = Json::object();
  if (const auto* exchange = std::get_if<ExchangeStep>(&step)) {
    object["kind"] = "Exchange";
    object["phase"] = exchange->phase;
    object["epoch"] = exchange->epoch;
    object["row"] = to_json(exchange->row);
  } else if (const auto* compute = std::get_if<ComputeStep>(&step)) {
    object["kind"] = "Compute";
    Json command = to_json(compute->command);
    // The command's fields land in the same object after the tag, so the command must not write a
    // field named kind of its own or it would replace the tag.
    for (auto& [key, field] : command.items()) {
      object[key] = std::move(field);
    }
  } else {
    const auto& idle = std::get<IdleComputeStep>(step);
    object["kind"] = "IdleCompute";
    object["op"] = idle.op;
    object["phase"] = idle.phase;
  }
  return object;
}

LoweredTileStep Codec<LoweredTileStep>::read(const Json& value, const Path& path) {
  ObjectReader object(value, path);
  const auto kind = object.get<std::string>("kind");
  if (kind == "Compute") {
    // The command's own fields follow the kind at the same level.
    Json command = value;
    // Copying the value and erasing kind gives the command reader exactly its own fields. The
    // ObjectReader above is never finished on this path, so any check for stray fields is left to
    // that reader.
    command.erase("kind");
    return ComputeStep{json::read<compiler::LoweredComputeCommand>(command, path)};
  }
  LoweredTileStep step;
  if (kind == "Exchange") {
    ExchangeStep exchange;
    exchange.phase = object.get<std::uint64_t>("phase");
    exchange.epoch = object.get<std::uint64_t>("epoch");
    exchange.row = object.get<SharedWords>("row");
    step = std::move(exchange);
  } else if (kind == "IdleCompute") {
    step = IdleComputeStep{object.get<compiler::OpId>("op"), object.get<std::uint64_t>("phase")};
  } else {
    fail(path.field("kind"),
         fmt::format("expected one of Exchange, Compute, IdleCompute, found \"{}\"", kind));
  }
  object.finish();
  return step;
}

}  // namespace vesk::json
