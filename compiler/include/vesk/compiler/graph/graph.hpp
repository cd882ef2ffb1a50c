// The dataflow graph of 32-bit float tensors and the operations that produce them: the whole-
// program input of the graph compiler. Builder calls check shapes at once and either append to
// the graph or fail with a `Graph` error naming the operation, leaving the graph unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/ids.hpp"

namespace vesk::compiler {

enum class DType : std::uint8_t { F32 };

// Bytes per element.
constexpr std::uint64_t dtype_size(DType /*dtype*/) {
  return 4;
}

enum class TensorKind : std::uint8_t { Input, Weight, Intermediate, Output };

struct OpKind {
  enum class Variant : std::uint8_t {
    MatMul,
    Add,
    Mul,
    Reshape,    // shape
    Transpose,  // permutation
    LayerNorm,  // epsilon
    Softmax,    // axis
    Gelu,
  };

  Variant variant = Variant::MatMul;
  std::vector<std::uint64_t> shape;        // Reshape only
  std::vector<std::uint64_t> permutation;  // Transpose only
  float epsilon = 0.0F;                    // LayerNorm only
  std::uint64_t axis = 0;                  // Softmax only

  static OpKind matmul() { return {Variant::MatMul, {}, {}, 0.0F, 0}; }
  static OpKind add() { return {Variant::Add, {}, {}, 0.0F, 0}; }
  static OpKind mul() { return {Variant::Mul, {}, {}, 0.0F, 0}; }
  static OpKind reshape(std::vector<std::uint64_t> shape) {
    return {Variant::Reshape, std::move(shape), {}, 0.0F, 0};
  }
  static OpKind transpose(std::vector<std::uint64_t> permutation) {
    return {Variant::Transpose, {}, std::move(permutation), 0.0F, 0};
  }
  static OpKind layer_norm(float epsilon) { return {Variant::LayerNorm, {}, {}, epsilon, 0}; }
  static OpKind softmax(std::uint64_t axis) { return {Variant::Softmax, {}, {}, 0.0F, axis}; }
  static OpKind gelu() { return {Variant::Gelu, {}, {}, 0.0F, 0}; }

  bool operator==(const OpKind&) const = default;
};

struct Tensor {
  TensorId id = 0;  // equal to the tensor's index in `Graph::tensors`
  std::string name;
  DType dtype = DType::F32;
  std::vector<std::uint64_t> shape;  // outermost first
  TensorKind kind = TensorKind::Input;
  std::optional<OpId> producer;  // absent for inputs and weights

  // The product of the dimensions (1 for an empty shape), saturating at the largest value.
  std::uint64_t elements() const;

  bool operator==(const Tensor&) const = default;
};

struct Op {
  OpId id = 0;  // equal to the operation's index in `Graph::ops`
  std::string name;
  OpKind kind;
  std::vector<TensorId> inputs;  // in operand order
  TensorId output = 0;

  bool operator==(const Op&) const = default;
};

struct Graph {
  std::vector<Tensor> tensors;
  // In creation order, which is a valid evaluation order.
  std::vector<Op> ops;
  std::vector<TensorId> outputs;  // in marking order

  TensorId tensor(std::string name, std::vector<std::uint64_t> shape, TensorKind kind,
                  std::optional<OpId> producer);
  TensorId input(std::string name, std::vector<std::uint64_t> shape);
  TensorId weight(std::string name, std::vector<std::uint64_t> shape);

  // The common tail of every operation builder: appends the output tensor (named like the
  // operation, kind `Intermediate`) and then the operation.
  Result<TensorId> op(std::string name, OpKind kind, std::vector<TensorId> inputs,
                      std::vector<std::uint64_t> shape);

  // Requires: operand ids name existing tensors (they come from earlier builder calls).
  Result<TensorId> matmul(std::string name, TensorId left, TensorId right);
  Result<TensorId> binary(std::string name, OpKind kind, TensorId left, TensorId right);
  Result<TensorId> add(std::string name, TensorId left, TensorId right);
  Result<TensorId> softmax(std::string name, TensorId input, std::uint64_t axis);
  Result<TensorId> layer_norm(std::string name, TensorId input, float epsilon);
  Result<TensorId> gelu(std::string name, TensorId input);
  Result<TensorId> transpose(std::string name, TensorId input,
                             std::vector<std::uint64_t> permutation);

  // Sets the tensor's kind to `Output` and appends its id to `outputs`. An id that names no
  // tensor is appended without touching any tensor; `validate` then rejects the graph.
  void mark_output(TensorId tensor);

  // Checks the structural invariants: tensor ids and shapes, operation ids, operands and
  // producers, at least one output, and every output naming a tensor.
  Result<void> validate() const;

  bool operator==(const Graph&) const = default;
};

}  // namespace vesk::compiler
