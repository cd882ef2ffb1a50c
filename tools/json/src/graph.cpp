/*
 * Converts a graph operation kind to and from a JSON object whose kind field names the variant.
 * Reshape and Transpose add an unsigned vector, LayerNorm adds a float epsilon and Softmax an
 * unsigned axis, while MatMul, Add, Mul and Gelu carry nothing more. The describe list, the write
 * switch and the read switch each name every variant, so adding one means touching all three.
 * Read's finish call then deals with fields the chosen variant did not read.
 */
#include "vesk/json/graph.hpp"

namespace vesk::json {

using compiler::OpKind;

std::string Codec<OpKind>::describe(Glossary& glossary) {
  return glossary.named(type_name<OpKind>(), KIND_CHOICE, [&] {
    return std::vector<std::string>{
        kind_variant("MatMul"),
        kind_variant("Add"),
        kind_variant("Mul"),
        kind_variant("Reshape", {{"shape", glossary.type<decltype(OpKind::shape)>()}}),
        kind_variant("Transpose",
                     {{"permutation", glossary.type<decltype(OpKind::permutation)>()}}),
        kind_variant("LayerNorm", {{"epsilon", glossary.type<decltype(OpKind::epsilon)>()}}),
        kind_variant("Softmax", {{"axis", glossary.type<decltype(OpKind::axis)>()}}),
        kind_variant("Gelu"),
    };
  });
}

Json Codec<OpKind>::write(const OpKind& kind) {
  Json object = Json::object();
  object["kind"] = to_json(kind.variant);
  // Only the field of the active variant is written; members of OpKind that belong to other
  // variants never reach the JSON.
  switch (kind.variant) {
    case OpKind::Variant::MatMul:
    case OpKind::Variant::Add:
    case OpKind::Variant::Mul:
    case OpKind::Variant::Gelu:
      break;
    case OpKind::Variant::Reshape:
      object["shape"] = to_json(kind.shape);
      break;
    case OpKind::Variant::Transpose:
      object["permutation"] = to_json(kind.permutation);
      break;
    case OpKind::Variant::LayerNorm:
      object["epsilon"] = to_json(kind.epsilon);
      break;
    case OpKind::Variant::Softmax:
      object["axis"] = to_json(kind.axis);
      break;
  }
  return object;
}

OpKind Codec<OpKind>::read(const Json& value, const Path& path) {
  ObjectReader object(value, path);
  OpKind kind;
  // The kind is read first and decides which further fields are required; an unknown name fails
  // inside the enum read, before any payload field is looked at.
  switch (object.get<OpKind::Variant>("kind")) {
    case OpKind::Variant::MatMul:
      kind = OpKind::matmul();
      break;
    case OpKind::Variant::Add:
      kind = OpKind::add();
      break;
    case OpKind::Variant::Mul:
      kind = OpKind::mul();
      break;
    case OpKind::Variant::Gelu:
      kind = OpKind::gelu();
      break;
    case OpKind::Variant::Reshape:
      kind = OpKind::reshape(object.get<std::vector<std::uint64_t>>("shape"));
      break;
    case OpKind::Variant::Transpose:
      kind = OpKind::transpose(object.get<std::vector<std::uint64_t>>("permutation"));
      break;
    case OpKind::Variant::LayerNorm:
      // epsilon is read as a float, so a JSON double is narrowed to single precision here.
      kind = OpKind::layer_norm(object.get<float>("epsilon"));
      break;
    case OpKind::Variant::Softmax:
      kind = OpKind::softmax(object.get<std::uint64_t>("axis"));
      break;
  }
  object.finish();
  return kind;
}

}  // namespace vesk::json
