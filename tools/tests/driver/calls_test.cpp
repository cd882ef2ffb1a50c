// One request per call against its answer, written out from the documented behaviour, and the
// answers to malformed requests.
#include "vesk/driver/calls.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <string_view>

#include "answer_cases.hpp"
#include "vesk/json/exchange.hpp"
#include "vesk/json/graph.hpp"
#include "vesk/json/lowering.hpp"

namespace vesk::driver {
namespace {

// A one-tensor graph and the same graph with a second tensor, as requests spell them.
constexpr std::string_view X =
    R"({"id":0,"name":"x","dtype":"F32","shape":[2,3],"kind":"Input","producer":null})";
// W has 3 rows to X's 3 columns, so X times W is [2,3] by [3,4] and the matmul case yields a [2,4]
// tensor y with id 2.
constexpr std::string_view W =
    R"({"id":1,"name":"w","dtype":"F32","shape":[3,4],"kind":"Weight","producer":null})";

// Splices already formatted JSON fragments into a graph object, and empty ops or outputs give
// empty arrays. Nothing is checked here; a malformed fragment only shows when the request is
// parsed.
std::string graph(std::string_view tensors, std::string_view ops = "",
                  std::string_view outputs = "") {
  return std::string(R"({"tensors":[)") + std::string(tensors) + R"(],"ops":[)" + std::string(ops) +
         R"(],"outputs":[)" + std::string(outputs) + "]}";
}

// Joins two JSON fragments with a comma, for consecutive array elements; nesting it builds longer
// lists.
std::string join(std::string_view a, std::string_view b) {
  return std::string(a) + "," + std::string(b);
}

// Graph calls answer with the new id under return and the changed graph under graph, as the
// Graph::input and Graph::weight cases show; calls without a changed argument answer with result
// alone.
TEST(Calls, AnswerEachCallAsDocumented) {
  // one is the graph after adding x to an empty graph and two the graph after adding w to one, so
  // the Graph cases can state both input and expected output in one spelling.
  const std::string one = graph(X);
  // With X as [2,3], softmax axis 2 is out of range since only axes 0 and 1 exist. Transpose [1,0]
  // gives [3,2], while [0,0] repeats an axis and is refused.
  const std::string two = graph(join(X, W));
  // Worked examples among the cases. Tensor::elements of [2,3,4] is 24. The matmul of [1,2] by
  // [3,4] as 1×2 by 2×1 is 1·3 + 2·4 = 11. layer_norm of [1,3] with epsilon 0 has mean 2 and
  // deviation 1, giving [-1,1]. Softmax of four equal values gives 0.25 each. Graph::matmul with X
  // on both sides fails because the inner sizes 3 and 2 differ.
  const Case cases[] = {
      {R"({"call":"AllocationKind::has_home_address","args":{"kind":{"kind":"ExchangeStaging","phase":4}}})",
       "", R"({"result":false})"},
      {R"({"call":"AllocationKind::has_home_address","args":{"kind":{"kind":"HomeAlias","source":3}}})",
       "", R"({"result":true})"},
      {R"({"call":"DType::size","args":{"dtype":"F32"}})", "", R"({"result":4})"},
      {R"({"call":"Tensor::elements","args":{"tensor":{"id":0,"name":"t","dtype":"F32","shape":[2,3,4],"kind":"Input","producer":null}}})",
       "", R"({"result":24})"},
      {R"({"call":"Graph::input","args":{"graph":{"tensors":[],"ops":[],"outputs":[]},"name":"x","shape":[2,3]}})",
       "", R"({"result":{"return":0,"graph":)" + one + "}}"},
      {R"({"call":"Graph::weight","args":{"graph":)" + one + R"(,"name":"w","shape":[3,4]}})", "",
       R"({"result":{"return":1,"graph":)" + two + "}}"},
      {R"({"call":"Graph::tensor","args":{"graph":)" + one +
           R"(,"name":"w","shape":[3,4],"kind":"Weight","producer":null}})",
       "", R"({"result":{"return":1,"graph":)" + two + "}}"},
      {R"({"call":"Graph::matmul","args":{"graph":)" + two + R"(,"name":"y","left":0,"right":1}})",
       "/result",
       R"({"return":2,"graph":)" +
           graph(
               join(
                   join(X, W),
                   R"({"id":2,"name":"y","dtype":"F32","shape":[2,4],"kind":"Intermediate","producer":0})"),
               R"({"id":0,"name":"y","kind":{"kind":"MatMul"},"inputs":[0,1],"output":2})") +
           "}"},
      {R"({"call":"Graph::matmul","args":{"graph":)" + two + R"(,"name":"y","left":0,"right":0}})",
       "",
       R"({"error":{"kind":"Graph","message":"y: incompatible matmul [2, 3] x [2, 3]","display":"invalid graph: y: incompatible matmul [2, 3] x [2, 3]"}})"},
      {R"({"call":"Graph::add","args":{"graph":)" + two + R"(,"name":"s","left":0,"right":1}})",
       "/error/message", R"("s: binary shapes differ")"},
      {R"({"call":"Graph::binary","args":{"graph":)" + one +
           R"(,"name":"p","kind":{"kind":"Mul"},"left":0,"right":0}})",
       "/result/graph/ops/0/kind", R"({"kind":"Mul"})"},
      {R"({"call":"Graph::op","args":{"graph":)" + one +
           R"(,"name":"r","kind":{"kind":"Reshape","shape":[6]},"inputs":[0],"shape":[6]}})",
       "/result/graph/tensors/1/shape", "[6]"},
      {R"({"call":"Graph::gelu","args":{"graph":)" + one + R"(,"name":"g","input":0}})",
       "/result/graph/ops/0/kind", R"({"kind":"Gelu"})"},
      {R"({"call":"Graph::layer_norm","args":{"graph":)" + one +
           R"(,"name":"n","input":0,"epsilon":1e-05}})",
       "/result/graph/ops/0/kind", R"({"kind":"LayerNorm","epsilon":1e-05})"},
      {R"({"call":"Graph::softmax","args":{"graph":)" + one + R"(,"name":"s","input":0,"axis":2}})",
       "/error/message", R"("s: softmax axis out of range")"},
      {R"({"call":"Graph::transpose","args":{"graph":)" + one +
           R"(,"name":"t","input":0,"permutation":[1,0]}})",
       "/result/graph/tensors/1/shape", "[3,2]"},
      {R"({"call":"Graph::transpose","args":{"graph":)" + one +
           R"(,"name":"t","input":0,"permutation":[0,0]}})",
       "/error/message", R"("t: invalid transpose permutation")"},
      {R"({"call":"Graph::mark_output","args":{"graph":)" + one + R"(,"tensor":0}})", "/result",
       R"({"return":null,"graph":)" +
           graph(
               R"({"id":0,"name":"x","dtype":"F32","shape":[2,3],"kind":"Output","producer":null})",
               "", "0") +
           "}"},
      {R"({"call":"Graph::validate","args":{"graph":)" + one + "}}", "",
       R"({"error":{"kind":"Graph","message":"graph has no outputs","display":"invalid graph: graph has no outputs"}})"},
      {R"({"call":"encoder_graph","args":{"config":{"sequence":32,"hidden":64,"heads":4,"feed_forward":256}}})",
       "/result/outputs", "[21]"},
      {R"({"call":"encoder_graph","args":{"config":{"sequence":32,"hidden":64,"heads":4,"feed_forward":256}}})",
       "/result/tensors/12/shape", "[32,32]"},
      {R"({"call":"encoder_graph","args":{"config":{"sequence":32,"hidden":64,"heads":3,"feed_forward":256}}})",
       "/error/message", R"("invalid encoder dimensions")"},
      {R"({"call":"EncoderWeights::deterministic","args":{"config":{"sequence":1,"hidden":2,"heads":1,"feed_forward":1}}})",
       "/result/wq", "[-1.9,-0.2,1.5,3.2]"},  // ((17 i + 31) mod 101 - 50) / sqrt(50 * 2)
      {R"({"call":"encoder_reference","args":{"config":{"sequence":1,"hidden":2,"heads":1,"feed_forward":1},"input":[1],"weights":{"wq":[],"wk":[],"wv":[],"wo":[],"w1":[],"w2":[]}}})",
       "/error/message", R"("encoder input size mismatch")"},
      {R"({"call":"gelu","args":{"value":0}})", "", R"({"result":0.0})"},
      {R"({"call":"matmul","args":{"left":[1,2],"right":[3,4],"rows":1,"inner":2,"columns":1}})",
       "", R"({"result":[11.0]})"},
      {R"({"call":"layer_norm","args":{"input":[1,3],"rows":1,"columns":2,"epsilon":0}})", "",
       R"({"result":[-1.0,1.0]})"},
      {R"({"call":"softmax_rows","args":{"values":[5,5,5,5],"rows":1,"columns":4}})", "",
       R"({"result":{"return":null,"values":[0.25,0.25,0.25,0.25]}})"},
  };
  // expect_answers also fails any case that comes back as a request error, so every request here
  // must be well formed even when its answer is an error.
  expect_answers(cases);
}

// Instruction words of the rows below: the row entry and return words, delay(0) and delay(3).
constexpr std::string_view E = "1098907651";
constexpr std::string_view R = "1134559232";

// Builds a nine-word row: the given words in order, then zeros up to nine. More than nine words
// are kept as given, since the padding loop then does not run.
std::string row(std::initializer_list<std::string_view> words) {
  std::string text = "[";
  std::size_t count = 0;
  for (std::string_view word : words) {
    // count++ == 0 is true only for the first word, so no comma comes before it.
    text += (count++ == 0 ? "" : ",") + std::string(word);
  }
  for (; count < 9; ++count) {
    text += ",0";
  }
  return text + "]";
}

// kelda_logical_to_physical maps logical 45 to physical 1410 and the last logical tile, 1471, to
// 63. Topology::tile_count gives 1472, so logical 1472 is the first index out of range.
TEST(Calls, AnswerEachEncoderCallAsDocumented) {
  // An empty row: the entry and return words, padded with zeros to nine.
  const std::string empty = row({E, R});
  // The count cases bracket the send range: 4149 is one past 1..=4148, and encode_send takes
  // count_minus_one 63 but refuses 64. A multicast whose receiver set [0] includes the sender 0 is
  // refused. A custom table [5,4] shows physical is a plain lookup: logical 1 gives 4.
  // Topology::kelda answers the bare string, as the exchange codec writes it.
  const Case cases[] = {
      {R"({"call":"kelda_logical_to_physical","args":{"logical":45}})", "", R"({"result":1410})"},
      {R"({"call":"kelda_logical_to_physical","args":{"logical":1471}})", "", R"({"result":63})"},
      {R"({"call":"Topology::kelda"})", "", R"({"result":"kelda"})"},
      {R"({"call":"Topology::tile_count","args":{"topology":"kelda"}})", "", R"({"result":1472})"},
      {R"({"call":"Topology::physical","args":{"topology":{"logical_to_physical":[5,4]},"logical":1}})",
       "", R"({"result":4})"},
      {R"({"call":"Topology::physical","args":{"topology":"kelda","logical":1472}})", "",
       R"({"error":{"kind":"ExchangeError","message":"logical tile 1472 is out of range","display":"logical tile 1472 is out of range"}})"},
      // entry, delay(139), encode_send(0, 1, 0), return: 0 -> 1 has time to mux -28.
      {R"({"call":"Topology::point_to_point","args":{"topology":"kelda","sender_logical":0,"receiver_logical":1,"count":1}})",
       "/result/sender", row({E, "1084227723", "2013265921", R})},
      {R"({"call":"Topology::point_to_point","args":{"topology":"kelda","sender_logical":0,"receiver_logical":1,"count":4149}})",
       "/error/message", R"("exchange count 4149 is outside 1..=4148")"},
      {R"({"call":"Topology::multicast","args":{"topology":"kelda","sender_logical":0,"receiver_logical":[0],"count":1,"schedule_offset":0}})",
       "/error/message", R"("invalid multicast receiver set")"},
      {R"({"call":"encode_send","args":{"count_minus_one":63,"direction":2,"base_word":0}})", "",
       R"({"result":2145386498})"},
      {R"({"call":"encode_send","args":{"count_minus_one":64,"direction":2,"base_word":0}})",
       "/error/message", R"("exchange schedule is not encodable: send instruction operand")"},
      {R"({"call":"plan_event_cycles","args":{"row":[1098907651,1084227584,1134559232]}})", "",
       R"({"result":1})"},
      {R"({"call":"offset_plan","args":{"row":)" + empty + R"(,"cycles":1}})", "/result",
       R"({"return":null,"row":)" + row({E, "1084227584", R}) + "}"},
      {R"({"call":"offset_plan","args":{"row":[1098907651,1,1,1,1,1,1,1,1134559232],"cycles":1}})",
       "/error/message", R"("exchange schedule is not encodable: plan offset range")"},
      // The PIC delay 0x60000000 pointed at window word 0x1FFF with bits 14 and 16 set.
      {R"({"call":"patch_receiver_address","args":{"row":)" + row({E, "1610612736", R}) +
           R"(,"byte_address":360444}})",
       "/result/row/1", "1610702847"},
      {R"({"call":"patch_receiver_address","args":{"row":)" + row({E, "1610612736", R}) +
           R"(,"byte_address":360448}})",
       "/error/message", R"("tile address 0x58000 is not encodable")"},
      {R"({"call":"patch_sender_address","args":{"row":)" + empty + R"(,"byte_address":16}})",
       "/error/message", R"("tile address 0x10 is not encodable")"},
      {R"({"call":"finalize_point_receiver","args":{"row":[1,1098907651,1677721600,1134559232,0,0,0,0,0],"source_physical":2}})",
       "/result", row({E, "1677721602", R})},
      {R"({"call":"PlanProgramBuilder::build","args":{"rows":[)" + row({E, "1084227587", R}) +
           R"(],"horizon":5}})",
       "/result", "[1098907651,1084227587,1084227584,1134559232]"},
      {R"({"call":"PlanProgramBuilder::build","args":{"rows":[)" + row({E, "1084227587", R}) +
           R"(],"horizon":3}})",
       "/error/message",
       R"("exchange schedule is not encodable: plan horizon precedes tile events")"},
  };
  // patch_receiver_address takes byte address 360444 but refuses 360448, which is 0x58000, the
  // exchange window's end in the schedule cases. PlanProgramBuilder::build with horizon 5 puts one
  // more word before the return word, while horizon 3 is refused as preceding the row's events.
  expect_answers(cases);
}

// Intervals and lifetimes are half open throughout: lifetimes_overlap of [3,5) and [5,9) is false,
// and allocate_region lets blocks live over [0,2) and [2,4) share their bytes.
TEST(Calls, AnswerEachMemoryCallAsDocumented) {
  // Tensor 1 on tile 0 holds [256, 512) during phases [0, 10).
  constexpr std::string_view LIVE =
      R"([{"tensor":1,"tile":0,"address":256,"size":256,"live_from":0,"live_until":10,"kind":{"kind":"Home"}}])";
  // Tensor 5 on tile 2: staged in phase 3, its home, staged in phase 7.
  constexpr std::string_view INDEXED =
      R"([{"tensor":5,"tile":2,"address":327680,"size":16,"live_from":3,"live_until":4,"kind":{"kind":"ExchangeStaging","phase":3}},)"
      R"({"tensor":5,"tile":2,"address":393216,"size":16,"live_from":0,"live_until":18446744073709551615,"kind":{"kind":"Home"}},)"
      R"({"tensor":5,"tile":2,"address":327936,"size":16,"live_from":7,"live_until":8,"kind":{"kind":"ExchangeStaging","phase":7}}])";
  // Owned copies, since a string_view cannot be joined with + to string literals and strings.
  const std::string live(LIVE);
  const std::string indexed(INDEXED);
  // Builds a 64-byte, 16-aligned Home request for tile 0 in the single arena [4096, 8192); only
  // the tensor and its live range vary. In the case below, tensors 1 and 2 meet at phase 2 and
  // share 4096, while tensor 3 over [1,3) overlaps both and goes to 4160, 64 bytes up.
  const auto request = [](std::string_view tensor, std::string_view live_from,
                          std::string_view live_until) {
    return R"({"tensor":)" + std::string(tensor) + R"(,"tile":0,"size":64,"live_from":)" +
           std::string(live_from) + R"(,"live_until":)" + std::string(live_until) +
           R"(,"alignment":16,"kind":{"kind":"Home"},"arenas":[{"base":4096,"limit":8192}],"label":"t"})";
  };
  // Worked examples among the cases. LIVE leaves [0,256) and [512,1024) free in [0,1024), so a
  // High 256-byte request lands at the top, 1024 − 256 = 768. A Low 768-byte request fails because
  // the largest gap is 512. align_u32 rounds 17 up to 32. With arena [256,1024) empty, a High
  // 16-byte block lands at 1024 − 16 = 1008. When the first arena [4096,4352) is fully occupied, a
  // 64-byte block goes to 8192 and adds [8192,8256).
  const Case cases[] = {
      {R"({"call":"MemoryPolicy::torv","args":{"ordinary_low_base":425984,"data_limit":950272,"resident_order":["OrdinaryHigh","OrdinaryLow","Interleaved"],"transient_order":["Interleaved"]}})",
       "/result",
       R"({"resident":[{"base":557056,"limit":950272},{"base":425984,"limit":524288},{"base":524288,"limit":557056}],"transient":[{"base":524288,"limit":557056}],"resident_tile_assignment":"Balanced"})"},
      {R"({"call":"MemoryPolicy::torv","args":{"ordinary_low_base":425984,"data_limit":557056,"resident_order":["Interleaved"],"transient_order":["Interleaved"]}})",
       "/error/message", R"("invalid allocatable TORV SRAM bounds")"},
      {R"({"call":"MemoryPolicy::contiguous","args":{"base":655360,"limit":950272}})",
       "/result/transient", R"([{"base":655360,"limit":950272}])"},
      {R"({"call":"MemoryPolicy::validate","args":{"policy":{"resident":[],"transient":[{"base":1,"limit":2}],"resident_tile_assignment":"Fixed"}}})",
       "/error/message", R"("invalid tile-memory policy")"},
      // A block with live_until 0 contributes nothing; one over [0, open end) all its bytes.
      {R"({"call":"MemoryPolicy::occupied_all","args":{"policy":{"resident":[{"base":0,"limit":1024}],"transient":[{"base":0,"limit":1024}],"resident_tile_assignment":"Balanced"},)"
       R"("schedule":{"layouts":[],"phases":[],"allocations":[{"tensor":1,"tile":0,"address":0,"size":16,"live_from":0,"live_until":0,"kind":{"kind":"Home"}},)"
       R"({"tensor":2,"tile":0,"address":32,"size":16,"live_from":0,"live_until":18446744073709551615,"kind":{"kind":"Home"}}],"tile_count":1,"peak_sram":{}},"base":0,"limit":1024}})",
       "", R"({"result":[[{"start":32,"end":48}]]})"},
      {R"({"call":"unique_torv_regions","args":{"regions":["OrdinaryHigh","OrdinaryHigh"]}})", "",
       R"({"result":false})"},
      {R"({"call":"TorvMemoryRegion::arena","args":{"region":"Interleaved","ordinary_low_base":425984,"data_limit":950272}})",
       "", R"({"result":{"base":524288,"limit":557056}})"},
      {R"({"call":"MemoryArena::is_valid","args":{"arena":{"base":1,"limit":1}}})", "",
       R"({"result":false})"},
      {R"({"call":"align_u32","args":{"value":17,"alignment":16}})", "", R"({"result":32})"},
      // The SRAM ends at 0xe8000 (950272): a range may end there, not past it.
      {R"({"call":"check_within_tile_sram","args":{"limit":950272}})", "", R"({"result":null})"},
      {R"({"call":"check_within_tile_sram","args":{"limit":950288}})", "/error/message",
       R"("data range ends at 0xe8010, past the tile SRAM's end at 0xe8000")"},
      // A 0x200-byte block skips the arena [0x1000, 0x1100) and lands at 0x2000.
      {R"({"call":"allocate_region","args":{"requests":[{"tensor":1,"tile":0,"size":512,"live_from":0,"live_until":2,"alignment":16,"kind":{"kind":"Home"},"arenas":[{"base":4096,"limit":4352},{"base":8192,"limit":12288}],"label":"x"}]}})",
       "/result/0/address", "8192"},
      // [0, 2) and [2, 4) share their bytes; [1, 3) must not.
      {R"({"call":"allocate_region","args":{"requests":[)" + request("1", "0", "2") + "," +
           request("2", "2", "4") + "," + request("3", "1", "3") + "]}}",
       "/result",
       R"([{"tensor":1,"tile":0,"address":4096,"size":64,"live_from":0,"live_until":2,"kind":{"kind":"Home"}},)"
       R"({"tensor":2,"tile":0,"address":4096,"size":64,"live_from":2,"live_until":4,"kind":{"kind":"Home"}},)"
       R"({"tensor":3,"tile":0,"address":4160,"size":64,"live_from":1,"live_until":3,"kind":{"kind":"Home"}}])"},
      {R"({"call":"find_free_region","args":{"allocations":)" + live +
           R"(,"tile":0,"size":256,"live_from":0,"live_until":10,"constraint":{"base":0,"limit":1024,"alignment":16,"placement":"High"}}})",
       "", R"({"result":768})"},
      {R"({"call":"find_free_region","args":{"allocations":)" + live +
           R"(,"tile":0,"size":768,"live_from":0,"live_until":10,"constraint":{"base":0,"limit":1024,"alignment":16,"placement":"Low"}}})",
       "/error/message",
       R"("no 768-byte region for tile 0 in 0x0..0x400: 256 live bytes, 512-byte largest gap")"},
      {R"({"call":"find_free_region_in_arenas","args":{"allocations":)" + live +
           R"(,"tile":0,"size":256,"live_from":0,"live_until":10,"arenas":[{"base":0,"limit":1024}],"alignment":16,"placement":"Low"}})",
       "", R"({"result":0})"},
      {R"({"call":"occupied_intervals_by_tile","args":{"allocations":)" + live +
           R"(,"tile_count":2,"live_from":0,"live_until":10,"base":0,"limit":1024}})",
       "", R"({"result":[[{"start":256,"end":512}],[]]})"},
      {R"({"call":"merge_occupied_intervals","args":{"occupied":[[{"start":0,"end":16},{"start":16,"end":32}]]}})",
       "", R"({"result":{"return":null,"occupied":[[{"start":0,"end":32}]]}})"},
      {R"({"call":"allocate_from_occupied_arenas","args":{"occupied":[{"start":4096,"end":4352}],"size":64,"arenas":[{"base":4096,"limit":4352},{"base":8192,"limit":12288}],"alignment":16,"placement":"Low"}})",
       "",
       R"({"result":{"return":8192,"occupied":[{"start":4096,"end":4352},{"start":8192,"end":8256}]}})"},
      {R"({"call":"allocate_from_occupied","args":{"occupied":[],"size":16,"constraint":{"base":256,"limit":1024,"alignment":16,"placement":"High"}}})",
       "", R"({"result":{"return":1008,"occupied":[{"start":1008,"end":1024}]}})"},
      {R"({"call":"lifetimes_overlap","args":{"a_start":3,"a_end":5,"b_start":5,"b_end":9}})", "",
       R"({"result":false})"},
      {R"({"call":"placement::partition_address_window","args":{"requirements":[{"tile":0,"regions":[40,24]},{"tile":0,"regions":[64]},{"tile":1,"regions":[96]},{"tile":1,"regions":[]}],"tile_count":2,"base":4096,"limit":4192,"alignment":16}})",
       "", R"({"result":[[0,2,3],[1]]})"},
      {R"({"call":"placement::align_up","args":{"value":17,"alignment":24}})", "",
       R"({"result":null})"},
      {R"({"call":"AllocationIndex::at","args":{"allocations":)" + indexed +
           R"(,"tensor":5,"tile":2}})",
       "/result", indexed},
      {R"({"call":"AllocationIndex::compute_input_address","args":{"allocations":)" + indexed +
           R"(,"tensor":5,"tile":2,"compute_phase":4}})",
       "", R"({"result":327680})"},
      {R"({"call":"AllocationIndex::compute_input_address","args":{"allocations":)" + indexed +
           R"(,"tensor":5,"tile":2,"compute_phase":5}})",
       "", R"({"result":393216})"},
      {R"({"call":"AllocationIndex::home_address","args":{"allocations":)" + indexed +
           R"(,"tensor":5,"tile":3}})",
       "/error/message", R"("missing home allocation for tensor 5 on tile 3")"},
  };
  // In the AllocationIndex cases, compute phase 4 gets the copy staged in phase 3 at 327680, while
  // compute phase 5 gets the home address 393216. Tile 3 has no allocation of tensor 5, so
  // home_address is refused there.
  expect_answers(cases);
}

// The relocation steps on the fixture of the free-space unit test: tile 0 over [0x100, 0x500),
// the parent holding [0x100, 0x200) now and also [0x300, 0x400) ever. A transient region takes
// 0x200; a resident one, though 0x200 is free in its own view, finds it taken and goes to 0x400.
TEST(Calls, AnswerEachRelocationCallAsDocumented) {
  // Builds a relocation region on tile 0 with direction Low. space_class picks which class, and so
  // which view of taken space and which arenas, the region is placed against.
  const auto region = [](std::string_view tensor, std::string_view old_address,
                         std::string_view size, std::string_view space_class,
                         std::string_view new_address) {
    return R"({"tensor":)" + std::string(tensor) + R"(,"tile":0,"old_address":)" +
           std::string(old_address) + R"(,"size":)" + std::string(size) + R"(,"space_class":)" +
           std::string(space_class) + R"(,"direction":"Low","new_address":)" +
           std::string(new_address) + "}";
  };
  // The regions as collected, new_address still 0: tensors 1 and 3 in class 0, tensor 2 in class
  // 1, placed in this order.
  const std::string collected = "[" + region("1", "0", "256", "0", "0") + "," +
                                region("2", "256", "256", "1", "0") + "," +
                                region("3", "512", "64", "0", "0") + "]";
  // Tensor 1 (256 bytes) takes 0x200, the first gap its view leaves. Tensor 2's view has
  // [0x200,0x300) free, but tensor 1 now holds it and [0x300,0x400) is in that view, so it goes to
  // 0x400. Tensor 3 (64 bytes) fits at 0x300, free in view 0 and left by tensor 2.
  const std::string placed = "[" + region("1", "0", "256", "0", "512") + "," +
                             region("2", "256", "256", "1", "1024") + "," +
                             region("3", "512", "64", "0", "768") + "]";
  // One view per class, each a list of taken intervals per tile. Both classes use the arena
  // [0x100, 0x500) and 32-byte alignment, and a class naming a missing view or class is refused,
  // as the tensor 4 case shows.
  const std::string space =
      R"("views":[[[{"start":256,"end":512}]],[[{"start":256,"end":512},{"start":768,"end":1024}]]],)"
      R"("classes":[{"arenas":[{"base":256,"limit":1280}],"view":0},{"arenas":[{"base":256,"limit":1280}],"view":1}],"alignment":32)";
  // arena_hull of [768,1024) and [256,512) spans the gap to give [256,1024), and an empty list
  // answers null. SmallestFirst puts the 64-byte tensor 3 first, then the two 256-byte regions in
  // their collected order.
  const Case cases[] = {
      {R"({"call":"planning::arena_hull","args":{"arenas":[{"base":768,"limit":1024},{"base":256,"limit":512}]}})",
       "", R"({"result":{"base":256,"limit":1024}})"},
      {R"({"call":"planning::arena_hull","args":{"arenas":[]}})", "", R"({"result":null})"},
      {R"({"call":"planning::order_regions","args":{"regions":)" + collected +
           R"(,"order":"SmallestFirst"}})",
       "/result/regions",
       "[" + region("3", "512", "64", "0", "0") + "," + region("1", "0", "256", "0", "0") + "," +
           region("2", "256", "256", "1", "0") + "]"},
      {R"({"call":"planning::place_regions","args":{"regions":)" + collected + "," + space + "}}",
       "/result/regions", placed},
      {R"({"call":"planning::place_regions","args":{"regions":[)" +
           region("4", "0", "64", "2", "0") + "]," + space + "}}",
       "/error/message",
       R"("tensor 4 names free space class 2 on tile 0, which the space does not have")"},
      {R"({"call":"planning::RegionIndex::find","args":{"regions":[)" +
           region("7", "0", "64", "0", "256") + "," + region("7", "0", "64", "0", "512") +
           R"(],"repeated":"LastRegion","tensor":7}})",
       "/result/new_address", "512"},
      {R"({"call":"planning::RegionIndex::holding","args":{"regions":)" + placed +
           R"(,"tile":0,"address":320,"size":64}})",
       "/result/tensor", "2"},
      {R"({"call":"planning::RegionIndex::holding","args":{"regions":)" + placed +
           R"(,"tile":0,"address":576,"size":8}})",
       "", R"({"result":null})"},
  };
  // RegionIndex::holding looks at old addresses. Address 320 falls in tensor 2's old [256,512),
  // and 576 is exactly the end of tensor 3's old [512,576), so nothing holds it. find with
  // LastRegion picks the second of two regions for tensor 7, at 512.
  expect_answers(cases);
}

TEST(Calls, AnswerEachScheduleCompilerAndLoweringCallAsDocumented) {
  // The default encoder graph, written through its codec so the request carries the graph exactly
  // as the library spells it.
  const std::string encoder = json::to_json(*compiler::encoder_graph({})).dump();
  // The default compiler options, as the CompilerOptions::default case checks. The exchange window
  // [327680, 360448) is [0x50000, 0x58000), and both data arenas lie above it.
  constexpr std::string_view OPTIONS =
      R"({"tile_count":64,"exchange_base":327680,"exchange_limit":360448,"data_arenas":[{"base":360448,"limit":524288},{"base":557056,"limit":917504}]})";
  const std::string options(OPTIONS);
  constexpr std::string_view INPUT =
      R"({"id":0,"name":"input","dtype":"F32","shape":[32,64],"kind":"Input","producer":null})";
  // Rows of the 32×64 F32 input are sharded over 8 tiles: 4 rows × 64 × 4 bytes = 1024 bytes per
  // tile, the local_bytes answer below.
  constexpr std::string_view EIGHT_TILES =
      R"({"tensor":0,"tiles":[0,1,2,3,4,5,6,7],"sharding":"Rows","alignment":16})";
  const std::string input(INPUT);
  const std::string eight_tiles(EIGHT_TILES);
  // Builds a schedule with no layouts and an empty peak_sram from preformatted phases and
  // allocations.
  const auto schedule = [](std::string_view phases, std::string_view allocations,
                           std::string_view tile_count) {
    return R"({"layouts":[],"phases":)" + std::string(phases) + R"(,"allocations":)" +
           std::string(allocations) + R"(,"tile_count":)" + std::string(tile_count) +
           R"(,"peak_sram":{}})";
  };
  // A 4-byte allocation of tensor 9 at address 0; only the tile, the live range and the kind vary.
  const auto allocation = [](std::string_view tile, std::string_view from, std::string_view until,
                             std::string_view kind) {
    return R"({"tensor":9,"tile":)" + std::string(tile) + R"(,"address":0,"size":4,"live_from":)" +
           std::string(from) + R"(,"live_until":)" + std::string(until) + R"(,"kind":)" +
           std::string(kind) + "}";
  };
  // The largest 64-bit unsigned value, used as a live_until that never ends.
  constexpr std::string_view OPEN = "18446744073709551615";
  constexpr std::string_view HOME = R"({"kind":"Home"})";
  const std::string no_transfers = R"([{"kind":"Exchange","transfers":[]}])";
  const std::string five_phases =
      R"([{"kind":"Exchange","transfers":[]},{"kind":"Exchange","transfers":[]},{"kind":"Exchange","transfers":[]},{"kind":"Exchange","transfers":[]},{"kind":"Exchange","transfers":[]}])";
  // A child whose third phase computes op 2, so after appending behind five phases it is found at
  // phases/7.
  const std::string child_phases =
      R"([{"kind":"Exchange","transfers":[]},{"kind":"Exchange","transfers":[]},{"kind":"Compute","op":2,"commands":[]}])";
  // Tile 0 holds tensor 9 over [1,3), and tile 1 holds its home from 0 with no end plus a copy
  // staged in the child's phase 0 from phase 2.
  const std::string child_allocations =
      "[" + allocation("0", "1", "3", HOME) + "," + allocation("1", "0", OPEN, HOME) + "," +
      allocation("1", "2", OPEN, R"({"kind":"ExchangeStaging","phase":0})") + "]";
  // Appended behind five phases, live ranges and the staging phase move up by 5: [1,3) becomes
  // [6,8), phase 0 becomes 5 and live_from 2 becomes 7. The home from 0 with no end keeps 0, and
  // OPEN is never shifted.
  const std::string shifted_allocations =
      "[" + allocation("0", "6", "8", HOME) + "," + allocation("1", "0", OPEN, HOME) + "," +
      allocation("1", "7", OPEN, R"({"kind":"ExchangeStaging","phase":5})") + "]";
  // One compute command on tile 2 of a 2-tile schedule, which lowering refuses.
  const std::string stray_command =
      R"([{"kind":"Compute","op":0,"commands":[{"tile":2,"output":0,"inputs":[],"arguments":[],"specialization":{"operation":"x","shape":[],"worker_count":1,"role":"tail","alignment":16},"metadata":{}}]}])";
  // A single exchange phase with no transfers lowers to no epochs at zero cost.
  const std::string no_lowered_epochs =
      R"({"result":[{"phase":0,"epochs":[],"cost":{"launches":0,"estimated_cycles":0,"payload_words":0}}]})";
  // A transfer whose source and destination tile are both 3 is refused. An allocation on tile 1 of
  // a 1-tile schedule is refused. When tile 0 sends tensor 9 but only tile 1 has it (staged),
  // dataflow reports a read outside storage. Data at 327680, the exchange window's start, blocks
  // staging when it lives forever but not once its live range has ended.
  const Case cases[] = {
      {R"({"call":"validate_transfers","args":{"transfers":[{"source_tile":3,"destination_tile":3,"tensor":1,"bytes":4}]}})",
       "/error/message", R"("invalid exchange transfer")"},
      {R"({"call":"Schedule::validate_allocations","args":{"schedule":)" +
           schedule("[]", "[" + allocation("1", "0", "1", HOME) + "]", "1") + "}}",
       "/error/message", R"("tensor 9 is allocated on tile 1, outside the 1-tile schedule")"},
      {R"({"call":"Schedule::check_dataflow","args":{"schedule":)" +
           schedule(no_transfers, "[]", "1") + "}}",
       "", R"({"result":null})"},
      {R"({"call":"Schedule::check_dataflow","args":{"schedule":)" +
           schedule(
               R"([{"kind":"Exchange","transfers":[{"source_tile":0,"destination_tile":1,"tensor":9,"bytes":4}]}])",
               "[" + allocation("1", "0", "1", R"({"kind":"ExchangeStaging","phase":0})") + "]",
               "2") +
           "}}",
       "/error/message",
       R"("dataflow: tensor 9 on tile 0 in phase 0 (sent to tile 1): read outside its storage")"},
      // Data live in the exchange window [0x50000, 0x58000) past the last phase is refused; data
      // that ended is not.
      {R"({"call":"check_exchange_window_free","args":{"staging":"layer norm","schedule":)" +
           schedule(
               no_transfers,
               R"([{"tensor":9,"tile":1,"address":327680,"size":4,"live_from":0,"live_until":)" +
                   std::string(OPEN) + R"(,"kind":{"kind":"Home"}}])",
               "2") +
           "}}",
       "/error/message",
       R"("layer norm staging would overwrite live data in the exchange window on tile 1")"},
      {R"({"call":"check_exchange_window_free","args":{"staging":"layer norm","schedule":)" +
           schedule(
               no_transfers,
               R"([{"tensor":9,"tile":1,"address":327680,"size":4,"live_from":0,"live_until":1,"kind":{"kind":"Home"}}])",
               "2") +
           "}}",
       "", R"({"result":null})"},
      // A child of 3 phases behind a parent of 5.
      {R"({"call":"append_child_schedule","args":{"parent":)" + schedule(five_phases, "[]", "2") +
           R"(,"child":)" + schedule(child_phases, child_allocations, "2") + "}}",
       "/result/parent/allocations", shifted_allocations},
      {R"({"call":"append_child_schedule","args":{"parent":)" + schedule(five_phases, "[]", "2") +
           R"(,"child":)" + schedule(child_phases, child_allocations, "2") + "}}",
       "/result/parent/phases/7", R"({"kind":"Compute","op":7,"commands":[]})"},
      {R"({"call":"CompilerOptions::default"})", "", R"({"result":)" + options + "}"},
      {R"({"call":"choose_layout","args":{"tensor":)" + input + R"(,"tile_count":64}})", "",
       R"({"result":)" + eight_tiles + "}"},
      {R"({"call":"local_bytes","args":{"tensor":)" + input + R"(,"layout":)" + eight_tiles + "}}",
       "", R"({"result":1024})"},
      {R"({"call":"worker_count","args":{"tensor":{"id":0,"name":"t","dtype":"F32","shape":[95],"kind":"Input","producer":null}}})",
       "", R"({"result":1})"},
      {R"({"call":"worker_count","args":{"tensor":{"id":0,"name":"t","dtype":"F32","shape":[96],"kind":"Input","producer":null}}})",
       "", R"({"result":6})"},
      {R"({"call":"operation_name","args":{"kind":{"kind":"LayerNorm","epsilon":1e-05}}})", "",
       R"({"result":"layer_norm"})"},
      {R"({"call":"compile","args":{"graph":)" + encoder + R"(,"options":)" + options + "}}",
       "/result/layouts/0", eight_tiles},
      {R"({"call":"compile","args":{"graph":)" + encoder +
           R"(,"options":{"tile_count":0,"exchange_base":327680,"exchange_limit":360448,"data_arenas":[{"base":360448,"limit":524288}]}}})",
       "/error/message", R"("invalid compiler options")"},
      {R"({"call":"plan_memory","args":{"graph":)" + graph(X) +
           R"(,"layouts":[],"phases":[],"options":)" + options + "}}",
       "/error/message", R"("memory plan does not match the graph")"},
      {R"({"call":"Schedule::lower_exchanges","args":{"schedule":)" +
           schedule(no_transfers, "[]", "1") + R"(,"topology":"kelda"}})",
       "", no_lowered_epochs},
      {R"({"call":"Schedule::lower_exchanges_with_index","args":{"schedule":)" +
           schedule(no_transfers, "[]", "1") + R"(,"topology":"kelda","allocation_index":[]}})",
       "", no_lowered_epochs},
      {R"({"call":"Schedule::lower_tile_programs","args":{"schedule":)" +
           schedule(stray_command, "[]", "2") + R"(,"topology":"kelda"}})",
       "/error/message", R"("compute command tile 2 exceeds tile count 2")"},
      {R"({"call":"LoweredExchangeEpoch::row_for","args":{"epoch":{"groups":[],"tile_rows":{},"cost":{"launches":0,"estimated_cycles":0,"payload_words":0}},"tile":5}})",
       "", R"({"result":[1086324736,1098907649,1134559232,0,0,0,0,0,0]})"},
  };
  // The default options' compile lays out the encoder's tensor 0 on the eight tiles choose_layout
  // gives the input. tile_count 0 is refused. worker_count gives 1 for 95 elements and 6 for 96.
  expect_answers(cases);
}

TEST(Calls, LoweringTakesOptionsAndEpochsAreChecked) {
  // Tile 0 sends two words of tensor 0 to tile 1.
  compiler::Schedule schedule;
  // Two tiles, one exchange phase carrying tensor 0's 8 bytes, two 4-byte words, from tile 0 to
  // tile 1.
  schedule.tile_count = 2;
  schedule.phases.push_back(compiler::ExchangePhase{{{0, 1, 0, 8}}});
  // The home on tile 0 at 0x62000 lies in the first default data arena, and the staging copy on
  // tile 1 at 0x52000 lies in the exchange window.
  schedule.allocations.push_back({0, 0, 0x62000, 8, 0, 1, compiler::AllocationKind::home()});
  schedule.allocations.push_back(
      {0, 1, 0x52000, 8, 0, 1, compiler::AllocationKind::exchange_staging(0)});
  // The schedule's JSON form, for the driver requests, is taken before lowering.
  const std::string text = json::to_json(schedule).dump();
  const auto lowered = schedule.lower_exchanges(exchange::Topology::kelda());
  ASSERT_TRUE(lowered);
  // A copy, so lowering only the copy's cost below leaves the lowered result untouched for
  // lowered_text.
  compiler::LoweredExchangeEpoch epoch = (*lowered)[0].epochs[0];
  const std::string sound = json::to_json(epoch).dump();
  const std::string streams = json::to_json(epoch.tile_rows).dump();
  // The true horizon is taken before the decrement, so check_epoch gets it, while short_horizon
  // ends one cycle early and must be refused as PastHorizon.
  const std::string horizon = std::to_string(epoch.cost.estimated_cycles);
  --epoch.cost.estimated_cycles;
  const std::string short_horizon = json::to_json(epoch).dump();
  const std::string lowered_text = json::to_json(*lowered).dump();
  // Packed lowering must equal the default lowering of the same schedule. Using the index variant
  // with an empty index leaves tensor 0's source on tile 0 unfound. busiest_tile_words is 2, the
  // two words of the one transfer.
  const Case cases[] = {
      // One group alone in its phase is placed the same way by both placements.
      {R"({"call":"Schedule::lower_exchanges","args":{"schedule":)" + text +
           R"(,"topology":"kelda","options":{"packing":"Packed"}}})",
       "", R"({"result":)" + lowered_text + "}"},
      {R"({"call":"Schedule::lower_exchanges_with_index","args":{"schedule":)" + text +
           R"(,"topology":"kelda","allocation_index":[],"options":{"packing":"Packed"}}})",
       "/error/message",
       R"("exchange phase 0 staging dependencies contain a cycle or missing source: tensor 0 on tile 0")"},
      {R"({"call":"Schedule::lower_tile_programs","args":{"schedule":)" + text +
           R"(,"topology":"kelda","options":{"packing":"Specified"}}})",
       "/result/1/steps/0/row", json::to_json(epoch.tile_rows.at(1)).dump()},
      {R"({"call":"busiest_tile_words","args":{"epoch":)" + sound + "}}", "", R"({"result":2})"},
      {R"({"call":"check_lowered_epoch","args":{"topology":"kelda","epoch":)" + sound + "}}", "",
       R"({"result":null})"},
      {R"({"call":"check_lowered_epoch","args":{"topology":"kelda","epoch":)" + short_horizon +
           "}}",
       "/error/kind", R"("PastHorizon")"},
      {R"({"call":"check_epoch","args":{"topology":"kelda","streams":)" + streams +
           R"(,"estimated_cycles":)" + horizon + "}}",
       "", R"({"result":null})"},
      // Tile 0's send arrives nowhere once tile 1's stream is left out.
      {R"({"call":"check_epoch","args":{"topology":"kelda","streams":{"0":)" +
           json::to_json(epoch.tile_rows.at(0)).dump() + R"(},"estimated_cycles":)" + horizon +
           "}}",
       "/error/kind", R"("Unreceived")"},
  };
  // These cases mix results made by direct library calls with driver answers, so they check that
  // the driver passes options and epochs through unchanged.
  expect_answers(cases);
}

TEST(Calls, EveryCallIsListedOnceInNameOrder) {
  const auto table = calls();
  for (std::size_t i = 1; i < table.size(); ++i) {
    // Strict less-than between neighbours catches both disorder and a duplicated name.
    EXPECT_LT(table[i - 1].name, table[i].name);
  }
}

TEST(Calls, MalformedRequestsAreAnsweredWithRequestErrors) {
  struct BadRequest {
    std::string_view request;
    std::string_view problem;
  };
  // Each problem names the path to the faulty value: args. and nested field names joined by dots,
  // and [i] for an array element. A problem at the top level has no path.
  const BadRequest cases[] = {
      {R"([1])", "a request is an object, found an array"},
      {R"({"args":{}})", R"(missing field "call")"},
      {R"({"call":7})", "call: expected a string, found an integer"},
      {R"({"call":"gelu","args":{"value":1},"extra":1})", R"(unexpected field "extra")"},
      {R"({"call":"gelu"})", R"(args: missing field "value")"},
      {R"({"call":"gelu","args":[]})", "args: expected an object, found an array"},
      {R"({"call":"gelu","args":{"value":"one"}})",
       "args.value: expected a number, found a string"},
      {R"({"call":"gelu","args":{"value":1,"valu":2}})", R"(args: unexpected field "valu")"},
      {R"({"call":"Schedule::lower_exchanges","args":{"schedule":{"layouts":[],"phases":[],"allocations":[],"tile_count":1,"peak_sram":{}},"topology":"kelda","options":{"packing":"Sideways"}}})",
       R"(args.options.packing: expected one of Specified, Packed, found "Sideways")"},
      {R"({"call":"DType::size","args":{"dtype":"F16"}})",
       R"(args.dtype: expected one of F32, found "F16")"},
      {R"({"call":"Graph::input","args":{"graph":{"tensors":[],"ops":[]},"name":"x","shape":[1]}})",
       R"(args.graph: missing field "outputs")"},
      {R"({"call":"Graph::input","args":{"graph":{"tensors":[],"ops":[],"outputs":[-1]},"name":"x","shape":[1]}})",
       "args.graph.outputs[0]: -1 is out of range for a 64-bit unsigned integer"},
  };
  for (const BadRequest& c : cases) {
    const Answer answer = driver::answer(Json::parse(c.request));
    // Malformed requests must be flagged as request errors, unlike a call that runs and answers
    // with an error.
    EXPECT_TRUE(answer.request_error) << c.request;
    EXPECT_EQ(answer.problem, c.problem) << c.request;
    // The answer's error object has kind Request and repeats the problem text as its message.
    EXPECT_EQ(answer.json["error"]["kind"], "Request");
    EXPECT_EQ(answer.json["error"]["message"], std::string(c.problem));
  }
}

TEST(Calls, AnUnknownCallListsTheKnownOnes) {
  const Answer answer = driver::answer(Json::parse(R"({"call":"plan_everything"})"));
  ASSERT_TRUE(answer.request_error);
  // The problem text starts with the unknown name and goes on to list the known calls.
  EXPECT_TRUE(answer.problem.starts_with(R"(unknown call "plan_everything"; known calls: )"))
      << answer.problem;
  // Only presence of each call name is checked, not the order or separators of the list.
  for (const Call& call : calls()) {
    EXPECT_NE(answer.problem.find(call.name), std::string::npos) << call.name;
  }
}

}  // namespace
}  // namespace vesk::driver
