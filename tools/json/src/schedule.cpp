/*
 * Converts two schedule records to and from JSON objects tagged by kind. The first is an
 * allocation kind, where HomeAlias carries a source tensor and ExchangeStaging a phase, both drawn
 * from one payload member. The second is a phase, either an exchange with its transfers or a
 * compute with its op and kernel commands. AllocationKind switches on its enum, while Phase tests
 * the variant it holds and reads kind as a plain string, spelling out its own error for an unknown
 * name.
 */
#include "vesk/json/schedule.hpp"

namespace vesk::json {

using compiler::AllocationKind;
using compiler::ComputePhase;
using compiler::ExchangePhase;
using compiler::Phase;

std::string Codec<AllocationKind>::describe(Glossary& glossary) {
  return glossary.named(type_name<AllocationKind>(), KIND_CHOICE, [&] {
    return std::vector<std::string>{
        kind_variant("Home"),
        kind_variant("HomeAlias", {{"source", glossary.type<compiler::TensorId>()}}),
        kind_variant("ExchangeStaging", {{"phase", glossary.type<std::uint64_t>()}}),
    };
  });
}

// Named here: the type is an alias of a variant, which the compiler spells out.
std::string Codec<Phase>::describe(Glossary& glossary) {
  return glossary.named("Phase", KIND_CHOICE, [&] {
    return std::vector<std::string>{
        kind_variant("Exchange", {{"transfers", glossary.type<std::vector<compiler::Transfer>>()}}),
        kind_variant("Compute",
                     {{"op", glossary.type<compiler::OpId>()},
                      {"commands", glossary.type<std::vector<compiler::KernelCommand>>()}}),
    };
  });
}

Json Codec<AllocationKind>::write(const AllocationKind& kind) {
  Json object = Json::object();
  object["kind"] = to_json(kind.variant);
  switch (kind.variant) {
    case AllocationKind::Variant::Home:
      break;
    case AllocationKind::Variant::HomeAlias:
      // HomeAlias and ExchangeStaging store their value in the same payload member, so only the
      // variant decides which JSON field it is written under; Home writes none.
      object["source"] = kind.payload;
      break;
    case AllocationKind::Variant::ExchangeStaging:
      object["phase"] = kind.payload;
      break;
  }
  return object;
}

AllocationKind Codec<AllocationKind>::read(const Json& value, const Path& path) {
  ObjectReader object(value, path);
  AllocationKind kind;
  switch (object.get<AllocationKind::Variant>("kind")) {
    case AllocationKind::Variant::Home:
      kind = AllocationKind::home();
      break;
    case AllocationKind::Variant::HomeAlias:
      kind = AllocationKind::home_alias(object.get<compiler::TensorId>("source"));
      break;
    case AllocationKind::Variant::ExchangeStaging:
      kind = AllocationKind::exchange_staging(object.get<std::uint64_t>("phase"));
      break;
  }
  object.finish();
  return kind;
}

Json Codec<Phase>::write(const Phase& phase) {
  Json object = Json::object();
  // Any phase that is not an exchange is written as compute, so std::get below throws if the
  // variant holds anything else.
  if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) {
    object["kind"] = "Exchange";
    object["transfers"] = to_json(exchange->transfers);
  } else {
    const auto& compute = std::get<ComputePhase>(phase);
    object["kind"] = "Compute";
    object["op"] = compute.op;
    object["commands"] = to_json(compute.commands);
  }
  return object;
}

Phase Codec<Phase>::read(const Json& value, const Path& path) {
  ObjectReader object(value, path);
  const auto kind = object.get<std::string>("kind");
  Phase phase;
  if (kind == "Exchange") {
    // The transfers are read as one array; each element goes through the Transfer codec, so an
    // error inside it carries the element's index in its path.
    phase = ExchangePhase{object.get<std::vector<compiler::Transfer>>("transfers")};
  } else if (kind == "Compute") {
    ComputePhase compute;
    compute.op = object.get<compiler::OpId>("op");
    compute.commands = object.get<std::vector<compiler::KernelCommand>>("commands");
    phase = std::move(compute);
  } else {
    // The error is placed at path.field("kind"), so the message points at the kind field itself
    // rather than at the whole phase object.
    fail(path.field("kind"), fmt::format("expected one of Exchange, Compute, found \"{}\"", kind));
  }
  object.finish();
  return phase;
}

}  // namespace vesk::json
