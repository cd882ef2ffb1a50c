// JSON form of the graph model and the encoder workload: tensors, operations and their kinds,
// graphs, and the encoder's configuration and weights.
#pragma once

#include "vesk/compiler/graph/encoder.hpp"
#include "vesk/compiler/graph/graph.hpp"
#include "vesk/json/codec.hpp"

namespace vesk::json {

// Only F32 is listed, so a tensor's dtype has a single JSON spelling.
template <>
struct EnumNames<compiler::DType> {
  static constexpr std::array values{std::pair{compiler::DType::F32, std::string_view("F32")}};
};

// Tensor kinds are written as these four names in a tensor's "kind" field.
template <>
struct EnumNames<compiler::TensorKind> {
  using K = compiler::TensorKind;
  static constexpr std::array values{
      std::pair{K::Input, std::string_view("Input")},
      std::pair{K::Weight, std::string_view("Weight")},
      std::pair{K::Intermediate, std::string_view("Intermediate")},
      std::pair{K::Output, std::string_view("Output")},
  };
};

// These names spell the variant alone; the extra members a variant carries, such as a permutation
// or an epsilon, are handled by Codec<OpKind> below, which writes the name under "kind".
template <>
struct EnumNames<compiler::OpKind::Variant> {
  using V = compiler::OpKind::Variant;
  static constexpr std::array values{
      std::pair{V::MatMul, std::string_view("MatMul")},
      std::pair{V::Add, std::string_view("Add")},
      std::pair{V::Mul, std::string_view("Mul")},
      std::pair{V::Reshape, std::string_view("Reshape")},
      std::pair{V::Transpose, std::string_view("Transpose")},
      std::pair{V::LayerNorm, std::string_view("LayerNorm")},
      std::pair{V::Softmax, std::string_view("Softmax")},
      std::pair{V::Gelu, std::string_view("Gelu")},
  };
};

// {"kind": "MatMul"}, {"kind": "Transpose", "permutation": [1, 0]}, {"kind": "LayerNorm",
// "epsilon": 1e-05}, {"kind": "Reshape", "shape": [...]}, {"kind": "Softmax", "axis": 1}, ...
template <>
struct Codec<compiler::OpKind> {
  // write produces an object keyed by "kind" with the variant's own members beside it, as in the
  // examples above, and read reports any fault at path.
  static std::string describe(Glossary& glossary);
  static Json write(const compiler::OpKind& kind);
  static compiler::OpKind read(const Json& value, const Path& path);
};

// producer is one of the six required fields, so its key must appear even for a tensor whose kind
// is Input or Weight.
template <>
struct RecordFields<compiler::Tensor> {
  using R = compiler::Tensor;
  static constexpr std::tuple fields{
      Field{"id", &R::id},       Field{"name", &R::name}, Field{"dtype", &R::dtype},
      Field{"shape", &R::shape}, Field{"kind", &R::kind}, Field{"producer", &R::producer},
  };
};

// An op's kind goes through Codec<OpKind>, so it carries the variant's members and not just a
// name.
template <>
struct RecordFields<compiler::Op> {
  using R = compiler::Op;
  static constexpr std::tuple fields{
      Field{"id", &R::id},         Field{"name", &R::name},     Field{"kind", &R::kind},
      Field{"inputs", &R::inputs}, Field{"output", &R::output},
  };
};

// The three fields are required; none may be left out.
template <>
struct RecordFields<compiler::Graph> {
  using R = compiler::Graph;
  static constexpr std::tuple fields{
      Field{"tensors", &R::tensors},
      Field{"ops", &R::ops},
      Field{"outputs", &R::outputs},
  };
};

// The four sizes of the encoder are all required fields.
template <>
struct RecordFields<compiler::EncoderConfig> {
  using R = compiler::EncoderConfig;
  static constexpr std::tuple fields{
      Field{"sequence", &R::sequence},
      Field{"hidden", &R::hidden},
      Field{"heads", &R::heads},
      Field{"feed_forward", &R::feed_forward},
  };
};

// Each of the six weights is a required field under its own short name.
template <>
struct RecordFields<compiler::EncoderWeights> {
  using R = compiler::EncoderWeights;
  static constexpr std::tuple fields{
      Field{"wq", &R::wq}, Field{"wk", &R::wk}, Field{"wv", &R::wv},
      Field{"wo", &R::wo}, Field{"w1", &R::w1}, Field{"w2", &R::w2},
  };
};

}  // namespace vesk::json
