/*
 * Checks the Graph builder and validator. Each builder call checks its operands, shape and
 * parameters. On success it appends an output tensor and an op. On failure it returns an error
 * prefixed with the op's name and leaves the graph unchanged. validate reports the first broken
 * invariant, and Tensor::elements saturates on overflow.
 */
#include "vesk/compiler/graph/graph.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vesk::compiler {
namespace {

std::string error_text(const Result<TensorId>& result) {
  // Folds a builder result into "ok" or its error text so that expectations compare strings.
  return result ? std::string("ok") : result.error().display();
}

TEST(GraphBuilder, MatmulChecksShapesAndNamesBoth) {
  Graph g;
  const TensorId a = g.input("a", {4, 8});
  const TensorId b = g.weight("b", {8, 4});
  const TensorId c = g.input("c", {4, 8});
  const auto product = g.matmul("p", a, b);
  ASSERT_TRUE(product);
  EXPECT_EQ(g.tensors[*product].shape, (std::vector<std::uint64_t>{4, 4}));
  // The inner sizes 8 and 4 differ, and the message quotes both shapes.
  EXPECT_EQ(error_text(g.matmul("bad", a, c)),
            "invalid graph: bad: incompatible matmul [4, 8] x [4, 8]");
  EXPECT_EQ(g.ops.size(), 1U) << "a failed call leaves the graph unchanged";
  // Three declared tensors plus p.
  EXPECT_EQ(g.tensors.size(), 4U);
}

TEST(GraphBuilder, OutputTensorCarriesOperationNameKindAndProducer) {
  Graph g;
  const TensorId a = g.input("a", {2, 3});
  const TensorId out = *g.gelu("act", a);
  const Tensor& t = g.tensors[out];
  EXPECT_EQ(t.name, "act");
  // The output tensor stays Intermediate until mark_output makes it Output.
  EXPECT_EQ(t.kind, TensorKind::Intermediate);
  EXPECT_EQ(t.producer, std::optional<OpId>(0));
  EXPECT_EQ(g.ops[0].output, out);
  EXPECT_EQ(g.ops[0].inputs, std::vector<TensorId>{a});
  g.mark_output(out);
  EXPECT_EQ(g.tensors[out].kind, TensorKind::Output);
}

TEST(GraphBuilder, TransposePermutations) {
  struct Case {
    std::vector<std::uint64_t> permutation;
    bool valid;
  };
  // Valid means each axis of the rank-2 input appears once: {0, 0} repeats an axis, {0} is short,
  // and {0, 2} names an axis that does not exist.
  const Case cases[] = {{{1, 0}, true}, {{0, 0}, false}, {{0}, false}, {{0, 2}, false}};
  for (const Case& c : cases) {
    Graph g;
    const TensorId a = g.input("a", {4, 8});
    const auto result = g.transpose("t", a, c.permutation);
    if (c.valid) {
      ASSERT_TRUE(result);
      EXPECT_EQ(g.tensors[*result].shape, (std::vector<std::uint64_t>{8, 4}));
    } else {
      EXPECT_EQ(error_text(result), "invalid graph: t: invalid transpose permutation");
    }
  }
}

TEST(GraphBuilder, SoftmaxAxisAndBinaryShapes) {
  Graph g;
  const TensorId a = g.input("a", {4, 8});
  const TensorId b = g.input("b", {8, 4});
  EXPECT_TRUE(g.softmax("s1", a, 1));
  EXPECT_EQ(error_text(g.softmax("s2", a, 2)), "invalid graph: s2: softmax axis out of range");
  // The shapes must be equal, not just the element counts: [4, 8] and [8, 4] are refused.
  EXPECT_EQ(error_text(g.add("sum", a, b)), "invalid graph: sum: binary shapes differ");
}

TEST(GraphBuilder, UnknownOperandsAreReportedNotRead) {
  Graph g;
  const TensorId a = g.input("a", {4, 8});
  // Ids 9, 7 and 5 are beyond the single tensor. They are rejected before any read and nothing is
  // appended.
  EXPECT_EQ(error_text(g.op("raw", OpKind::add(), {a, 9}, {4, 8})),
            "invalid graph: raw: unknown input");
  EXPECT_EQ(error_text(g.matmul("m", a, 7)), "invalid graph: m: unknown input");
  EXPECT_EQ(error_text(g.transpose("t", 5, {0})), "invalid graph: t: unknown input");
  EXPECT_EQ(g.tensors.size(), 1U);
}

TEST(GraphValidate, ReportsFirstBrokenInvariant) {
  struct Case {
    const char* label;
    Graph graph;
    const char* expected;
  };
  Graph zero;
  zero.mark_output(zero.input("z", {0}));
  Graph empty_shape;
  empty_shape.mark_output(empty_shape.input("e", {}));
  Graph no_outputs;
  (void)no_outputs.gelu("g", no_outputs.input("x", {3}));
  Graph bad_producer;
  bad_producer.mark_output(*bad_producer.gelu("g", bad_producer.input("x", {3})));
  // Clearing g's producer breaks the link between the op and its output, which is reported as the
  // op.
  bad_producer.tensors[1].producer = std::nullopt;
  Graph stray_output;
  stray_output.mark_output(stray_output.input("x", {3}));
  // mark_output accepts an unknown id; only validate catches it.
  stray_output.mark_output(42);
  Graph fine;
  fine.mark_output(*fine.gelu("g", fine.input("x", {3})));

  const Case cases[] = {
      {"zero dimension", zero, "invalid graph: invalid tensor z"},
      {"empty shape", empty_shape, "invalid graph: invalid tensor e"},
      {"no outputs", no_outputs, "invalid graph: graph has no outputs"},
      {"producer", bad_producer, "invalid graph: invalid op g"},
      {"stray output", stray_output, "invalid graph: graph output 42 is not a tensor"},
  };
  for (const Case& c : cases) {
    const auto result = c.graph.validate();
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().display(), c.expected) << c.label;
  }
  EXPECT_TRUE(fine.validate());
  EXPECT_EQ(stray_output.tensors.size(), 1U) << "a stray output id touches no tensor";
}

TEST(GraphModel, SizesAndElements) {
  EXPECT_EQ(dtype_size(DType::F32), 4U);
  Tensor t;
  t.shape = {2, 3, 4};
  EXPECT_EQ(t.elements(), 24U);
  // 2^40 × 2^40 = 2^80 overflows 64 bits, so the count clamps to the maximum.
  t.shape = {1ULL << 40, 1ULL << 40};
  EXPECT_EQ(t.elements(), std::numeric_limits<std::uint64_t>::max()) << "saturates, never wraps";
}

}  // namespace
}  // namespace vesk::compiler
