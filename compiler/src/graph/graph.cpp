/*
 * Builds a dataflow graph of tensors and ops held in two vectors, where each id equals its index.
 * Every builder method checks its operand ids and shapes, derives the output shape, and hands off
 * to op. op appends the op together with its output tensor and links them through the producer
 * field. Inputs and weights enter through tensor with no producer, and mark_output records
 * results. validate later rechecks the id, producer and output invariants, along with the rule
 * that every dimension is nonzero, which the builders themselves do not enforce.
 */
#include "vesk/compiler/graph/graph.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "vesk/support/checked_arithmetic.hpp"

namespace vesk::compiler {
namespace {

// Operand ids normally come from earlier builder calls; a stray id is reported the way `op`
// reports it instead of being read out of bounds.
std::optional<CompileError> unknown_operand(const Graph& graph, const std::string& name,
                                            std::initializer_list<TensorId> operands) {
  // Reports the first unknown id in argument order.
  for (TensorId id : operands) {
    if (id >= graph.tensors.size()) {
      return CompileError::graph(fmt::format("{}: unknown input", name));
    }
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t Tensor::elements() const {
  // Saturates, so that an absurd shape reads as too large rather than wrapping to a small count.
  std::uint64_t product = 1;
  // An empty shape yields 1; dimensions 2^32 and 2^32 saturate to the largest uint64_t.
  for (std::uint64_t dimension : shape) {
    product = checked_mul(product, dimension).value_or(std::numeric_limits<std::uint64_t>::max());
  }
  return product;
}

TensorId Graph::tensor(std::string name, std::vector<std::uint64_t> shape, TensorKind kind,
                       std::optional<OpId> producer) {
  // The id is the index about to be filled, keeping tensors[id].id == id.
  const TensorId id = tensors.size();
  // Every tensor is recorded as F32.
  tensors.push_back(Tensor{id, std::move(name), DType::F32, std::move(shape), kind, producer});
  return id;
}

TensorId Graph::input(std::string name, std::vector<std::uint64_t> shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string name, std::vector<std::uint64_t> shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::Weight, std::nullopt);
}

Result<TensorId> Graph::op(std::string name, OpKind kind, std::vector<TensorId> inputs,
                           std::vector<std::uint64_t> shape) {
  // op rechecks ids for callers that reach it directly; on failure nothing is appended.
  if (std::ranges::any_of(inputs, [&](TensorId id) { return id >= tensors.size(); })) {
    return std::unexpected(CompileError::graph(fmt::format("{}: unknown input", name)));
  }
  const OpId id = ops.size();
  // The output tensor takes ops.size() as its producer before the op is pushed, matching the id
  // the op gets; name is copied here because the next line moves it.
  const TensorId output = tensor(name, std::move(shape), TensorKind::Intermediate, id);
  ops.push_back(Op{id, std::move(name), std::move(kind), std::move(inputs), output});
  return output;
}

Result<TensorId> Graph::matmul(std::string name, TensorId left, TensorId right) {
  if (auto error = unknown_operand(*this, name, {left, right})) {
    return std::unexpected(std::move(*error));
  }
  const auto& a = tensors[left].shape;
  const auto& b = tensors[right].shape;
  // Only 2-D operands with matching inner sizes pass: [s, h] x [h, f] gives [s, f].
  if (a.size() != 2 || b.size() != 2 || a[1] != b[0]) {
    return std::unexpected(CompileError::graph(fmt::format(
        "{}: incompatible matmul [{}] x [{}]", name, fmt::join(a, ", "), fmt::join(b, ", "))));
  }
  std::vector<std::uint64_t> shape{a[0], b[1]};
  return op(std::move(name), OpKind::matmul(), {left, right}, std::move(shape));
}

Result<TensorId> Graph::binary(std::string name, OpKind kind, TensorId left, TensorId right) {
  if (auto error = unknown_operand(*this, name, {left, right})) {
    return std::unexpected(std::move(*error));
  }
  // Shapes must be exactly equal; there is no broadcasting.
  if (tensors[left].shape != tensors[right].shape) {
    return std::unexpected(CompileError::graph(fmt::format("{}: binary shapes differ", name)));
  }
  std::vector<std::uint64_t> shape = tensors[left].shape;
  return op(std::move(name), std::move(kind), {left, right}, std::move(shape));
}

Result<TensorId> Graph::add(std::string name, TensorId left, TensorId right) {
  return binary(std::move(name), OpKind::add(), left, right);
}

Result<TensorId> Graph::softmax(std::string name, TensorId input, std::uint64_t axis) {
  if (auto error = unknown_operand(*this, name, {input})) {
    return std::unexpected(std::move(*error));
  }
  // The axis must name an existing dimension, so a 2-D tensor accepts 0 or 1.
  if (axis >= tensors[input].shape.size()) {
    return std::unexpected(CompileError::graph(fmt::format("{}: softmax axis out of range", name)));
  }
  std::vector<std::uint64_t> shape = tensors[input].shape;
  return op(std::move(name), OpKind::softmax(axis), {input}, std::move(shape));
}

Result<TensorId> Graph::layer_norm(std::string name, TensorId input, float epsilon) {
  if (auto error = unknown_operand(*this, name, {input})) {
    return std::unexpected(std::move(*error));
  }
  // Layer norm and GELU keep the input shape with no further checks.
  std::vector<std::uint64_t> shape = tensors[input].shape;
  return op(std::move(name), OpKind::layer_norm(epsilon), {input}, std::move(shape));
}

Result<TensorId> Graph::gelu(std::string name, TensorId input) {
  if (auto error = unknown_operand(*this, name, {input})) {
    return std::unexpected(std::move(*error));
  }
  std::vector<std::uint64_t> shape = tensors[input].shape;
  return op(std::move(name), OpKind::gelu(), {input}, std::move(shape));
}

Result<TensorId> Graph::transpose(std::string name, TensorId input,
                                  std::vector<std::uint64_t> permutation) {
  if (auto error = unknown_operand(*this, name, {input})) {
    return std::unexpected(std::move(*error));
  }
  const auto& shape = tensors[input].shape;
  // The permutation must hold each axis of the input exactly once: {1, 0} on [s, h] gives [h, s],
  // while {0, 0} fails because its distinct set has one entry.
  const std::unordered_set<std::uint64_t> distinct(permutation.begin(), permutation.end());
  const bool valid =
      permutation.size() == shape.size() && distinct.size() == shape.size() &&
      std::ranges::all_of(permutation, [&](std::uint64_t axis) { return axis < shape.size(); });
  if (!valid) {
    return std::unexpected(
        CompileError::graph(fmt::format("{}: invalid transpose permutation", name)));
  }
  std::vector<std::uint64_t> output_shape;
  output_shape.reserve(permutation.size());
  for (std::uint64_t axis : permutation) {
    output_shape.push_back(shape[axis]);
  }
  return op(std::move(name), OpKind::transpose(std::move(permutation)), {input},
            std::move(output_shape));
}

void Graph::mark_output(TensorId id) {
  // An out-of-range id is still appended to outputs without a kind change, and validate reports it
  // later; repeated calls append the id again.
  if (id < tensors.size()) {
    tensors[id].kind = TensorKind::Output;
  }
  outputs.push_back(id);
}

Result<void> Graph::validate() const {
  for (std::size_t index = 0; index < tensors.size(); ++index) {
    const Tensor& t = tensors[index];
    // A tensor is invalid if its stored id differs from its position, it has no dimensions, or any
    // dimension is 0.
    if (t.id != index || t.shape.empty() || std::ranges::find(t.shape, 0U) != t.shape.end()) {
      return std::unexpected(CompileError::graph(fmt::format("invalid tensor {}", t.name)));
    }
  }
  for (std::size_t index = 0; index < ops.size(); ++index) {
    const Op& o = ops[index];
    const bool inputs_known =
        std::ranges::all_of(o.inputs, [&](TensorId id) { return id < tensors.size(); });
    // The producer check ties each op to the tensor it created.
    if (o.id != index || !inputs_known || o.output >= tensors.size() ||
        tensors[o.output].producer != std::optional<OpId>(o.id)) {
      return std::unexpected(CompileError::graph(fmt::format("invalid op {}", o.name)));
    }
  }
  // At least one output is required, and each must be an existing tensor.
  if (outputs.empty()) {
    return std::unexpected(CompileError::graph("graph has no outputs"));
  }
  for (TensorId id : outputs) {
    if (id >= tensors.size()) {
      return std::unexpected(
          CompileError::graph(fmt::format("graph output {} is not a tensor", id)));
    }
  }
  return {};
}

}  // namespace vesk::compiler
