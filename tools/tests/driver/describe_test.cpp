// Self-description of the calls: every call describes every parameter it reads, every record and
// choice the codec knows is described with all its fields and variants, and the fields and
// arguments that may be left out take their defaults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "vesk/driver/calls.hpp"
#include "vesk/json/gemm.hpp"
#include "vesk/json/graph_compiler.hpp"
#include "vesk/json/model.hpp"

namespace vesk::driver {
namespace {

TEST(Describe, EveryCallDescribesTheParametersItReads) {
  for (const Call& call : calls()) {
    const CallNotes notes = note_call(call);
    std::set<std::string> declared;
    for (const std::string_view name : parameter_names(call)) {
      declared.emplace(name);
    }
    std::set<std::string> read;
    for (const CallNotes::Argument& argument : notes.arguments) {
      read.insert(argument.name);
      const bool marked = std::string_view(call.parameters).find(argument.name + " (optional)") !=
                          std::string_view::npos;
      EXPECT_EQ(argument.optional, marked) << call.name << ": " << argument.name;
    }
    EXPECT_EQ(read, declared) << call.name << " lists \"" << call.parameters << "\"";
    EXPECT_TRUE(notes.returns.has_value()) << call.name << " answered nothing";
    const auto text = describe(call.name);
    ASSERT_TRUE(text.has_value()) << call.name;
    EXPECT_TRUE(text->starts_with(std::string(call.name) + "(")) << *text;
  }
  EXPECT_FALSE(describe("no_such_call").has_value());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream stream(path);
  return std::string(std::istreambuf_iterator<char>(stream), {});
}

// Every `RecordFields<T>` and `EnumNames<T>` in the sources of the codec and of the driver, read
// from the text itself so that a record no call mentions is still found: the type as the source
// spells it, and its field or variant names in order.
std::map<std::string, std::vector<std::string>> declared_in_sources(const std::string& trait,
                                                                    const std::regex& entry) {
  const std::regex opening("struct (?:vesk::json::)?" + trait + "<([^>]+)> \\{");
  std::map<std::string, std::vector<std::string>> found;
  for (const char* directory : {"json/include/vesk/json", "driver/src"}) {
    for (const auto& file : std::filesystem::directory_iterator(
             std::filesystem::path(VESK_TOOLS_SOURCE) / directory)) {
      const std::string text = read_file(file.path());
      for (auto match = std::sregex_iterator(text.begin(), text.end(), opening);
           match != std::sregex_iterator(); ++match) {
        const std::size_t start = match->position() + match->length();
        const std::string body = text.substr(start, text.find("\n};", start) - start);
        // Inside `namespace vesk::json` the type is written from `compiler::` or `exchange::` on.
        const std::string type = (*match)[1].str();
        std::vector<std::string>& names =
            found[json::short_type_name(type.starts_with("vesk::") ? type : "vesk::" + type)];
        for (auto item = std::sregex_iterator(body.begin(), body.end(), entry);
             item != std::sregex_iterator(); ++item) {
          names.push_back((*item)[1].str());
        }
      }
    }
  }
  return found;
}

TEST(Describe, EveryRecordAndChoiceOfTheCodecIsDescribedInFull) {
  std::map<std::string, json::TypeDefinition> described;
  std::string all_text;
  for (const Call& call : calls()) {
    const CallNotes notes = note_call(call);
    for (const json::TypeDefinition& definition : notes.glossary.definitions()) {
      described.emplace(definition.name, definition);
    }
    all_text += *describe(call.name);
  }

  auto records = declared_in_sources("RecordFields", std::regex("Field\\{\"(\\w+)\""));
  // The state of a stream builder, which no call reads or answers.
  records.erase("PlanProgramBuilder");
  ASSERT_GT(records.size(), 40U) << "the sources were not found";
  for (const auto& [name, fields] : records) {
    const auto definition = described.find(name);
    ASSERT_NE(definition, described.end()) << "no call describes " << name;
    ASSERT_EQ(definition->second.lines.size(), fields.size()) << name;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_TRUE(definition->second.lines[i].starts_with(fields[i] + ": "))
          << name << ": " << definition->second.lines[i];
    }
  }

  // A plain choice is described as its strings; the variants of a choice with payloads (an enum
  // nested in its type) each appear as the "kind" of one of its objects.
  const auto choices =
      declared_in_sources("EnumNames", std::regex("std::string_view\\(\"(\\w+)\"\\)"));
  for (const auto& [name, variants] : choices) {
    const auto definition = described.find(name);
    for (const std::string& variant : variants) {
      if (definition != described.end()) {
        EXPECT_NE(std::ranges::find(definition->second.lines, "\"" + variant + "\""),
                  definition->second.lines.end())
            << name << ": " << variant;
      } else {
        EXPECT_NE(all_text.find("{\"kind\": \"" + variant + "\""), std::string::npos)
            << name << ": " << variant;
      }
    }
  }
}

TEST(Describe, ShowsTypesDefaultsAndVariants) {
  const auto text = describe("append_affine_layer_norm_f16_with_memory_policy");
  ASSERT_TRUE(text.has_value());
  const std::string policy = json::to_json(default_memory_policy()).dump();
  for (const std::string& expected : std::vector<std::string>{
           "append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, memory "
           "(optional))\n",
           "  input: [rowwise::RowShardPlacement]\n",
           "  memory: MemoryPolicy, optional (default " + policy + ")\n",
           "result: {\"return\": rowwise::AppendedAffineLayerNorm, \"schedule\": ...}",
           "\nSchedule, an object:\n",
           "  peak_sram: {u16: u32}\n",
           "\nAllocationKind, an object whose \"kind\" names the variant:\n"
           "  {\"kind\": \"Home\"}\n"
           "  {\"kind\": \"HomeAlias\", \"source\": u64}\n",
           "\nResidentTileAssignment, one of these strings:\n  \"Balanced\"\n  \"Fixed\"\n",
       }) {
    EXPECT_NE(text->find(expected), std::string::npos) << expected << "\nin\n" << *text;
  }
  const auto gemm = describe("plan_blocked_gemm");
  ASSERT_TRUE(gemm.has_value());
  EXPECT_NE(gemm->find("  retain_profile_metadata: bool, optional (default false)\n"),
            std::string::npos);
}

// The reference part of docs/json-format.md is the description of every type; with
// VESK_UPDATE_DOCS=1 in the environment the test writes it there instead.
TEST(Describe, TheDocumentedTypesAreTheDescribedOnes) {
  const std::filesystem::path path =
      std::filesystem::path(VESK_TOOLS_SOURCE) / ".." / "docs" / "json-format.md";
  const std::string document = read_file(path);
  const std::string begin = "<!-- types: made by describe_types() -->\n```text\n";
  const std::string end = "```\n<!-- end of types -->";
  const std::size_t from = document.find(begin);
  const std::size_t to = document.find(end);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << path;
  const std::string expected = describe_types();
  if (std::getenv("VESK_UPDATE_DOCS") != nullptr) {
    std::ofstream(path) << document.substr(0, from + begin.size()) << expected
                        << document.substr(to);
    return;
  }
  EXPECT_EQ(document.substr(from + begin.size(), to - from - begin.size()), expected)
      << "run the test with VESK_UPDATE_DOCS=1 to bring docs/json-format.md up to date";
}

TEST(OptionalFields, AbsentFieldsTakeTheirDefaultsAndPresentOnesAreKept) {
  using compiler::BlockedGemmConfig;
  using compiler::model::EncoderModelConfig;
  const Json gemm = {{"rows", 64},
                     {"inner_dimension", 64},
                     {"columns", 64},
                     {"block_dimension", 64},
                     {"inner_block_dimension", 64},
                     {"row_block_dimension", 64},
                     {"tile_count", 4},
                     {"data_base", 0x58000},
                     {"data_limit", 0x80000},
                     {"data_type", {{"kind", "F16"}}}};
  const auto read_gemm = json::from_json<BlockedGemmConfig>(gemm);
  ASSERT_TRUE(read_gemm.has_value()) << read_gemm.error().display();
  EXPECT_FALSE(read_gemm->retain_profile_metadata);
  Json with_metadata = gemm;
  with_metadata["retain_profile_metadata"] = true;
  EXPECT_TRUE(json::from_json<BlockedGemmConfig>(with_metadata)->retain_profile_metadata);
  // Written in full: a config read without its optional field comes back with it.
  EXPECT_EQ(json::to_json(*read_gemm).size(), gemm.size() + 1);

  const Json model = {{"sequence", 128},      {"hidden", 768}, {"heads", 12},
                      {"feed_forward", 3072}, {"layers", 2},   {"tile_count", 368}};
  EncoderModelConfig expected;
  expected.sequence = 128;
  expected.hidden = 768;
  expected.heads = 12;
  expected.feed_forward = 3072;
  expected.layers = 2;
  expected.tile_count = 368;
  EXPECT_EQ(json::from_json<EncoderModelConfig>(model), expected);

  // Required fields stay required.
  Json no_hidden = model;
  no_hidden.erase("hidden");
  const auto missing = json::from_json<EncoderModelConfig>(no_hidden, "config");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "config: missing field \"hidden\"");
}

// An argument left out answers as its default given in full.
TEST(OptionalArguments, LeftOutAnswersAsTheDefault) {
  const Json graph = Json::parse(
      R"({"call":"encoder_graph","args":{"config":{"sequence":8,"hidden":16,"heads":2,"feed_forward":32}}})");
  const Json built = answer(graph).json.at("result");
  Json without = {{"call", "compile"}, {"args", {{"graph", built}}}};
  Json with = without;
  with["args"]["options"] = json::to_json(compiler::CompilerOptions::default_options());
  const Answer left_out = answer(without);
  ASSERT_FALSE(left_out.request_error) << left_out.problem;
  EXPECT_EQ(left_out.json, answer(with).json);

  // A layer norm appended to the output of a planned one.
  const Json planned =
      answer(Json::parse(R"({"call":"plan_affine_layer_norm_f16","args":{"config":{"rows":16,)"
                         R"("columns":64,"row_block_dimension":8,"tile_count":2,)"
                         R"("data_base":655360,"data_limit":950272,"epsilon_bits":897988541}}})"))
          .json.at("result");
  Json norm = {
      {"call", "append_affine_layer_norm_f16_with_memory_policy"},
      {"args",
       {{"schedule", planned.at("schedule")},
        {"input", planned.at("output")},
        {"config",
         {{"data_base", 0xa0000}, {"data_limit", 0xe8000}, {"epsilon_bits", 897988541}}}}}};
  Json norm_with = norm;
  norm_with["args"]["memory"] = json::to_json(default_memory_policy());
  const Answer norm_left_out = answer(norm);
  ASSERT_FALSE(norm_left_out.request_error) << norm_left_out.problem;
  EXPECT_TRUE(norm_left_out.json.contains("result")) << norm_left_out.json.dump();
  EXPECT_EQ(norm_left_out.json, answer(norm_with).json);
}

}  // namespace
}  // namespace vesk::driver
