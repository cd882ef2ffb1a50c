/*
 * Makes the graph compiler callable from the driver by name: Graph builder methods, tensor and
 * layout queries, compilation and memory planning, encoder setup, and reference kernels. Builder
 * methods run through on_graph, which decodes the graph, applies one method to it, and answers
 * with the method's return value plus the updated graph. A graph can therefore be grown by passing
 * each returned graph into the next builder call. Other entries decode their arguments, call one
 * function and wrap the result. Calls whose options argument is optional fall back to the
 * compiler's default options when it is left out.
 */
#include <string>
#include <vector>

#include "answers.hpp"
#include "vesk/json/graph.hpp"
#include "vesk/json/graph_compiler.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::driver {
namespace {

using compiler::Graph;
using compiler::TensorId;
using json::to_json;
using U64s = std::vector<std::uint64_t>;
using Floats = std::vector<float>;

// A `Graph::...` builder call: reads the receiver, applies `method` and answers with the return
// value and the graph as it stands after the call.
template <class Method>
Json on_graph(Arguments& args, Method method) {
  Graph graph = args.get<Graph>("graph");
  // decltype inspects the call without running it. A void method such as mark_output has no value
  // to wrap, so it answers with a null result instead.
  if constexpr (std::is_void_v<decltype(method(graph))>) {
    method(graph);
    return changed(result(nullptr), {{"graph", to_json(graph)}});
  } else {
    // The method runs exactly once on the local graph, before the graph is encoded, so the
    // returned graph includes its effect.
    const auto value = method(graph);
    return changed(answer_of(value), {{"graph", to_json(graph)}});
  }
}

const auto CALLS = std::to_array<Call>({
    // Named as the library names the defaults; `default` is a keyword in C++.
    {"CompilerOptions::default", "",
     [](Arguments&) { return answer_of(compiler::CompilerOptions::default_options()); }},
    {"AllocationKind::has_home_address", "kind",
     [](Arguments& a) {
       return answer_of(a.get<compiler::AllocationKind>("kind").has_home_address());
     }},
    {"DType::size", "dtype",
     [](Arguments& a) { return answer_of(compiler::dtype_size(a.get<compiler::DType>("dtype"))); }},
    {"EncoderWeights::deterministic", "config",
     [](Arguments& a) {
       return answer_of(
           compiler::EncoderWeights::deterministic(a.get<compiler::EncoderConfig>("config")));
     }},
    {"Graph::add", "graph, name, left, right",
     [](Arguments& a) {
       // Arguments are read inside the method lambda, after on_graph has decoded the graph.
       // Capturing a by reference holds because the lambda runs before this entry returns.
       return on_graph(a, [&](Graph& g) {
         return g.add(a.get<std::string>("name"), a.get<TensorId>("left"),
                      a.get<TensorId>("right"));
       });
     }},
    {"Graph::binary", "graph, name, kind, left, right",
     [](Arguments& a) {
       return on_graph(a, [&](Graph& g) {
         return g.binary(a.get<std::string>("name"), a.get<compiler::OpKind>("kind"),
                         a.get<TensorId>("left"), a.get<TensorId>("right"));
       });
     }},
    {"Graph::gelu", "graph, name, input",
     [](Arguments& a) {
       return on_graph(a, [&](Graph& g) {
         return g.gelu(a.get<std::string>("name"), a.get<TensorId>("input"));
       });
     }},
    {"Graph::input", "graph, name, shape",
     [](Arguments& a) {
       return on_graph(
           a, [&](Graph& g) { return g.input(a.get<std::string>("name"), a.get<U64s>("shape")); });
     }},
    {"Graph::layer_norm", "graph, name, input, epsilon",
     [](Arguments& a) {
       return on_graph(a, [&](Graph& g) {
         return g.layer_norm(a.get<std::string>("name"), a.get<TensorId>("input"),
                             a.get<float>("epsilon"));
       });
     }},
    {"Graph::mark_output", "graph, tensor",
     [](Arguments& a) {
       // mark_output returns nothing, so on_graph takes its void branch and sends back only the
       // graph.
       return on_graph(a, [&](Graph& g) { g.mark_output(a.get<TensorId>("tensor")); });
     }},
    {"Graph::matmul", "graph, name, left, right",
     [](Arguments& a) {
       return on_graph(a, [&](Graph& g) {
         return g.matmul(a.get<std::string>("name"), a.get<TensorId>("left"),
                         a.get<TensorId>("right"));
       });
     }},
    {"Graph::op", "graph, name, kind, inputs, shape",
     [](Arguments& a) {
       return on_graph(a, [&](Graph& g) {
         return g.op(a.get<std::string>("name"), a.get<compiler::OpKind>("kind"),
                     a.get<std::vector<TensorId>>("inputs"), a.get<U64s>("shape"));
       });
     }},
    {"Graph::softmax", "graph, name, input, axis",
     [](Arguments& a) {
       return on_graph(a, [&](Graph& g) {
         return g.softmax(a.get<std::string>("name"), a.get<TensorId>("input"),
                          a.get<std::uint64_t>("axis"));
       });
     }},
    {"Graph::tensor", "graph, name, shape, kind, producer",
     [](Arguments& a) {
       return on_graph(a, [&](Graph& g) {
         return g.tensor(a.get<std::string>("name"), a.get<U64s>("shape"),
                         a.get<compiler::TensorKind>("kind"),
                         a.get<std::optional<compiler::OpId>>("producer"));
       });
     }},
    {"Graph::transpose", "graph, name, input, permutation",
     [](Arguments& a) {
       return on_graph(a, [&](Graph& g) {
         return g.transpose(a.get<std::string>("name"), a.get<TensorId>("input"),
                            a.get<U64s>("permutation"));
       });
     }},
    {"Graph::validate", "graph",
     [](Arguments& a) { return answer_of(a.get<Graph>("graph").validate()); }},
    {"Graph::weight", "graph, name, shape",
     [](Arguments& a) {
       return on_graph(
           a, [&](Graph& g) { return g.weight(a.get<std::string>("name"), a.get<U64s>("shape")); });
     }},
    {"Tensor::elements", "tensor",
     [](Arguments& a) { return answer_of(a.get<compiler::Tensor>("tensor").elements()); }},
    {"choose_layout", "tensor, tile_count",
     [](Arguments& a) {
       return answer_of(compiler::choose_layout(a.get<compiler::Tensor>("tensor"),
                                                a.get<std::uint16_t>("tile_count")));
     }},
    {"compile", "graph, options (optional)",
     [](Arguments& a) {
       // get_or uses the decoded options when they are present and
       // CompilerOptions::default_options() otherwise, which is the same value the
       // CompilerOptions::default entry answers with.
       return answer_of(
           compiler::compile(a.get<Graph>("graph"),
                             a.get_or("options", compiler::CompilerOptions::default_options())));
     }},
    {"encoder_graph", "config",
     [](Arguments& a) {
       return answer_of(compiler::encoder_graph(a.get<compiler::EncoderConfig>("config")));
     }},
    {"encoder_reference", "config, input, weights",
     [](Arguments& a) {
       const auto config = a.get<compiler::EncoderConfig>("config");
       const auto input = a.get<Floats>("input");
       const auto weights = a.get<compiler::EncoderWeights>("weights");
       return answer_of(compiler::encoder_reference(config, input, weights));
     }},
    {"gelu", "value",
     [](Arguments& a) { return answer_of(compiler::reference::gelu(a.get<float>("value"))); }},
    {"layer_norm", "input, rows, columns, epsilon",
     [](Arguments& a) {
       const auto input = a.get<Floats>("input");
       // rows and columns are passed on as given, alongside the flat input list.
       return answer_of(compiler::reference::layer_norm(input, a.get<std::uint64_t>("rows"),
                                                        a.get<std::uint64_t>("columns"),
                                                        a.get<float>("epsilon")));
     }},
    {"local_bytes", "tensor, layout",
     [](Arguments& a) {
       return answer_of(compiler::local_bytes(a.get<compiler::Tensor>("tensor"),
                                              a.get<compiler::Layout>("layout")));
     }},
    {"matmul", "left, right, rows, inner, columns",
     [](Arguments& a) {
       const auto left = a.get<Floats>("left");
       const auto right = a.get<Floats>("right");
       return answer_of(compiler::reference::matmul(left, right, a.get<std::uint64_t>("rows"),
                                                    a.get<std::uint64_t>("inner"),
                                                    a.get<std::uint64_t>("columns")));
     }},
    {"operation_name", "kind",
     [](Arguments& a) {
       return answer_of(std::string(compiler::operation_name(a.get<compiler::OpKind>("kind"))));
     }},
    {"plan_memory", "graph, layouts, phases, options (optional)",
     [](Arguments& a) {
       // The layouts and phases are decoded as whole lists and passed with the graph. The options
       // fall back to their defaults in the same way as in compile.
       const auto graph = a.get<Graph>("graph");
       const auto layouts = a.get<std::vector<compiler::Layout>>("layouts");
       const auto phases = a.get<std::vector<compiler::Phase>>("phases");
       return answer_of(compiler::plan_memory(
           graph, layouts, phases,
           a.get_or("options", compiler::CompilerOptions::default_options())));
     }},
    {"softmax_rows", "values, rows, columns",
     [](Arguments& a) {
       // softmax_rows works on values in place, so they are held in a mutable local and sent back
       // under the name values, next to the function's own result.
       auto values = a.get<Floats>("values");
       const auto done = compiler::reference::softmax_rows(values, a.get<std::uint64_t>("rows"),
                                                           a.get<std::uint64_t>("columns"));
       return changed(answer_of(done), {{"values", to_json(values)}});
     }},
    {"worker_count", "tensor",
     [](Arguments& a) {
       return answer_of(compiler::worker_count(a.get<compiler::Tensor>("tensor")));
     }},
});

}  // namespace

// CALLS is a namespace-scope constant, so this span stays valid for the program's lifetime.
std::span<const Call> graph_calls() {
  return CALLS;
}

}  // namespace vesk::driver
