/*
 * Converts GEMM data types to and from a JSON object tagged by kind. F16F8Weights adds one int8
 * scale, F8F143 adds input and weight scales, and F16 and F32 carry nothing more. The describe
 * text, write and read each list the same fields per kind, so a new kind or field must be added to
 * all three.
 */
#include "vesk/json/gemm.hpp"

namespace vesk::json {

using compiler::GemmDataType;

std::string Codec<GemmDataType>::describe(Glossary& glossary) {
  return glossary.named(type_name<GemmDataType>(), KIND_CHOICE, [&] {
    const std::string scale = glossary.type<std::int8_t>();
    return std::vector<std::string>{
        kind_variant("F16"),
        kind_variant("F16F8Weights", {{"scale", scale}}),
        kind_variant("F8F143", {{"input_scale", scale}, {"weight_scale", scale}}),
        kind_variant("F32"),
    };
  });
}

Json Codec<GemmDataType>::write(const GemmDataType& data_type) {
  Json object = Json::object();
  object["kind"] = to_json(data_type.kind());
  if (const auto* weights = std::get_if<GemmDataType::F16F8Weights>(&data_type.value)) {
    object["scale"] = weights->scale;
  } else if (const auto* native = std::get_if<GemmDataType::F8F143>(&data_type.value)) {
    object["input_scale"] = native->input_scale;
    object["weight_scale"] = native->weight_scale;
  }
  return object;
}

GemmDataType Codec<GemmDataType>::read(const Json& value, const Path& path) {
  ObjectReader object(value, path);
  GemmDataType data_type;
  switch (object.get<GemmDataType::Kind>("kind")) {
    case GemmDataType::Kind::F16:
      data_type = GemmDataType::f16();
      break;
    case GemmDataType::Kind::F16F8Weights:
      data_type = GemmDataType::f16_f8_weights(object.get<std::int8_t>("scale"));
      break;
    case GemmDataType::Kind::F8F143: {
      // Reading input_scale into a local first fixes the order of the two reads, which would be
      // unspecified if both were arguments of one call.
      const auto input_scale = object.get<std::int8_t>("input_scale");
      data_type = GemmDataType::f8_f143(input_scale, object.get<std::int8_t>("weight_scale"));
      break;
    }
    case GemmDataType::Kind::F32:
      data_type = GemmDataType::f32();
      break;
  }
  // Runs after every kind, so a field that belongs to another kind (scale on F16, say) is left
  // unread for finish to report.
  object.finish();
  return data_type;
}

}  // namespace vesk::json
