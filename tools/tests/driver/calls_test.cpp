// One request per call against its answer, written out from the documented behaviour, and the
// answers to malformed requests.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "vesk/driver/calls.hpp"

namespace vesk::driver {
namespace {

// A one-tensor graph and the same graph with a second tensor, as requests spell them.
constexpr std::string_view X = R"({"id":0,"name":"x","dtype":"F32","shape":[2,3],"kind":"Input","producer":null})";
constexpr std::string_view W = R"({"id":1,"name":"w","dtype":"F32","shape":[3,4],"kind":"Weight","producer":null})";

std::string graph(std::string_view tensors, std::string_view ops = "", std::string_view outputs = "") {
  return std::string(R"({"tensors":[)") + std::string(tensors) + R"(],"ops":[)" +
         std::string(ops) + R"(],"outputs":[)" + std::string(outputs) + "]}";
}

std::string join(std::string_view a, std::string_view b) {
  return std::string(a) + "," + std::string(b);
}

struct Case {
  std::string request;
  // Compared with the value at `pointer` in the answer (the whole answer when empty).
  std::string pointer;
  std::string expected;
};

TEST(Calls, AnswerEachCallAsDocumented) {
  const std::string one = graph(X);
  const std::string two = graph(join(X, W));
  const Case cases[] = {
      {R"({"call":"AllocationKind::has_home_address","args":{"kind":{"kind":"ExchangeStaging","phase":4}}})", "", R"({"result":false})"},
      {R"({"call":"AllocationKind::has_home_address","args":{"kind":{"kind":"HomeAlias","source":3}}})", "", R"({"result":true})"},
      {R"({"call":"DType::size","args":{"dtype":"F32"}})", "", R"({"result":4})"},
      {R"({"call":"Tensor::elements","args":{"tensor":{"id":0,"name":"t","dtype":"F32","shape":[2,3,4],"kind":"Input","producer":null}}})", "", R"({"result":24})"},
      {R"({"call":"Graph::input","args":{"graph":{"tensors":[],"ops":[],"outputs":[]},"name":"x","shape":[2,3]}})", "",
       R"({"result":{"return":0,"graph":)" + one + "}}"},
      {R"({"call":"Graph::weight","args":{"graph":)" + one + R"(,"name":"w","shape":[3,4]}})", "",
       R"({"result":{"return":1,"graph":)" + two + "}}"},
      {R"({"call":"Graph::tensor","args":{"graph":)" + one + R"(,"name":"w","shape":[3,4],"kind":"Weight","producer":null}})", "",
       R"({"result":{"return":1,"graph":)" + two + "}}"},
      {R"({"call":"Graph::matmul","args":{"graph":)" + two + R"(,"name":"y","left":0,"right":1}})", "/result",
       R"({"return":2,"graph":)" + graph(join(join(X, W), R"({"id":2,"name":"y","dtype":"F32","shape":[2,4],"kind":"Intermediate","producer":0})"),
                                         R"({"id":0,"name":"y","kind":{"kind":"MatMul"},"inputs":[0,1],"output":2})") + "}"},
      {R"({"call":"Graph::matmul","args":{"graph":)" + two + R"(,"name":"y","left":0,"right":0}})", "",
       R"({"error":{"kind":"Graph","message":"y: incompatible matmul [2, 3] x [2, 3]","display":"invalid graph: y: incompatible matmul [2, 3] x [2, 3]"}})"},
      {R"({"call":"Graph::add","args":{"graph":)" + two + R"(,"name":"s","left":0,"right":1}})", "/error/message", R"("s: binary shapes differ")"},
      {R"({"call":"Graph::binary","args":{"graph":)" + one + R"(,"name":"p","kind":{"kind":"Mul"},"left":0,"right":0}})", "/result/graph/ops/0/kind", R"({"kind":"Mul"})"},
      {R"({"call":"Graph::op","args":{"graph":)" + one + R"(,"name":"r","kind":{"kind":"Reshape","shape":[6]},"inputs":[0],"shape":[6]}})", "/result/graph/tensors/1/shape", "[6]"},
      {R"({"call":"Graph::gelu","args":{"graph":)" + one + R"(,"name":"g","input":0}})", "/result/graph/ops/0/kind", R"({"kind":"Gelu"})"},
      {R"({"call":"Graph::layer_norm","args":{"graph":)" + one + R"(,"name":"n","input":0,"epsilon":1e-05}})", "/result/graph/ops/0/kind", R"({"kind":"LayerNorm","epsilon":1e-05})"},
      {R"({"call":"Graph::softmax","args":{"graph":)" + one + R"(,"name":"s","input":0,"axis":2}})", "/error/message", R"("s: softmax axis out of range")"},
      {R"({"call":"Graph::transpose","args":{"graph":)" + one + R"(,"name":"t","input":0,"permutation":[1,0]}})", "/result/graph/tensors/1/shape", "[3,2]"},
      {R"({"call":"Graph::transpose","args":{"graph":)" + one + R"(,"name":"t","input":0,"permutation":[0,0]}})", "/error/message", R"("t: invalid transpose permutation")"},
      {R"({"call":"Graph::mark_output","args":{"graph":)" + one + R"(,"tensor":0}})", "/result",
       R"({"return":null,"graph":)" + graph(R"({"id":0,"name":"x","dtype":"F32","shape":[2,3],"kind":"Output","producer":null})", "", "0") + "}"},
      {R"({"call":"Graph::validate","args":{"graph":)" + one + "}}", "",
       R"({"error":{"kind":"Graph","message":"graph has no outputs","display":"invalid graph: graph has no outputs"}})"},
      {R"({"call":"encoder_graph","args":{"config":{"sequence":32,"hidden":64,"heads":4,"feed_forward":256}}})", "/result/outputs", "[21]"},
      {R"({"call":"encoder_graph","args":{"config":{"sequence":32,"hidden":64,"heads":4,"feed_forward":256}}})", "/result/tensors/12/shape", "[32,32]"},
      {R"({"call":"encoder_graph","args":{"config":{"sequence":32,"hidden":64,"heads":3,"feed_forward":256}}})", "/error/message", R"("invalid encoder dimensions")"},
      {R"({"call":"EncoderWeights::deterministic","args":{"config":{"sequence":1,"hidden":2,"heads":1,"feed_forward":1}}})", "/result/wq", "[-1.9,-0.2,1.5,3.2]"},  // ((17 i + 31) mod 101 - 50) / sqrt(50 * 2)
      {R"({"call":"encoder_reference","args":{"config":{"sequence":1,"hidden":2,"heads":1,"feed_forward":1},"input":[1],"weights":{"wq":[],"wk":[],"wv":[],"wo":[],"w1":[],"w2":[]}}})",
       "/error/message", R"("encoder input size mismatch")"},
      {R"({"call":"gelu","args":{"value":0}})", "", R"({"result":0.0})"},
      {R"({"call":"matmul","args":{"left":[1,2],"right":[3,4],"rows":1,"inner":2,"columns":1}})", "", R"({"result":[11.0]})"},
      {R"({"call":"layer_norm","args":{"input":[1,3],"rows":1,"columns":2,"epsilon":0}})", "", R"({"result":[-1.0,1.0]})"},
      {R"({"call":"softmax_rows","args":{"values":[5,5,5,5],"rows":1,"columns":4}})", "", R"({"result":{"return":null,"values":[0.25,0.25,0.25,0.25]}})"},
  };
  for (const Case& c : cases) {
    const Answer answer = driver::answer(Json::parse(c.request));
    EXPECT_FALSE(answer.request_error) << answer.problem << "\nin " << c.request;
    const Json got = answer.json.value(Json::json_pointer(c.pointer), Json());
    EXPECT_EQ(got, Json::parse(c.expected)) << c.request;
  }
}

TEST(Calls, EveryCallIsListedOnceInNameOrder) {
  const auto table = calls();
  for (std::size_t i = 1; i < table.size(); ++i) {
    EXPECT_LT(table[i - 1].name, table[i].name);
  }
}

TEST(Calls, MalformedRequestsAreAnsweredWithRequestErrors) {
  struct BadRequest {
    std::string_view request;
    std::string_view problem;
  };
  const BadRequest cases[] = {
      {R"([1])", "a request is an object, found an array"},
      {R"({"args":{}})", R"(missing field "call")"},
      {R"({"call":7})", "call: expected a string, found an integer"},
      {R"({"call":"gelu","args":{"value":1},"extra":1})", R"(unexpected field "extra")"},
      {R"({"call":"gelu"})", R"(args: missing field "value")"},
      {R"({"call":"gelu","args":[]})", "args: expected an object, found an array"},
      {R"({"call":"gelu","args":{"value":"one"}})", "args.value: expected a number, found a string"},
      {R"({"call":"gelu","args":{"value":1,"valu":2}})", R"(args: unexpected field "valu")"},
      {R"({"call":"DType::size","args":{"dtype":"F16"}})", R"(args.dtype: expected one of F32, found "F16")"},
      {R"({"call":"Graph::input","args":{"graph":{"tensors":[],"ops":[]},"name":"x","shape":[1]}})",
       R"(args.graph: missing field "outputs")"},
      {R"({"call":"Graph::input","args":{"graph":{"tensors":[],"ops":[],"outputs":[-1]},"name":"x","shape":[1]}})",
       "args.graph.outputs[0]: -1 is out of range for a 64-bit unsigned integer"},
  };
  for (const BadRequest& c : cases) {
    const Answer answer = driver::answer(Json::parse(c.request));
    EXPECT_TRUE(answer.request_error) << c.request;
    EXPECT_EQ(answer.problem, c.problem) << c.request;
    EXPECT_EQ(answer.json["error"]["kind"], "Request");
    EXPECT_EQ(answer.json["error"]["message"], std::string(c.problem));
  }
}

TEST(Calls, AnUnknownCallListsTheKnownOnes) {
  const Answer answer = driver::answer(Json::parse(R"({"call":"plan_everything"})"));
  ASSERT_TRUE(answer.request_error);
  EXPECT_TRUE(answer.problem.starts_with(R"(unknown call "plan_everything"; known calls: )"))
      << answer.problem;
  for (const Call& call : calls()) {
    EXPECT_NE(answer.problem.find(call.name), std::string::npos) << call.name;
  }
}

}  // namespace
}  // namespace vesk::driver
