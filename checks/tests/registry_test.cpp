#include "vesk/checks/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::checks {
namespace {

namespace fs = std::filesystem;

// "qualified name file:line" of a check, as its definition reads in the source or as the
// registry holds it.
std::string described(std::string_view name, std::string_view file, unsigned line) {
  return std::string(name) + " " + std::string(file) + ":" + std::to_string(line);
}

// Every check defined in checks/src, read from the source text: each `VESK_CHECK(name)` line,
// qualified by the namespace below `vesk::compiler` that encloses it.
std::vector<std::string> defined_checks() {
  static const std::regex NAMESPACE(R"(^namespace vesk::compiler::([\w:]+) \{)");
  static const std::regex DEFINITION(R"(^VESK_CHECK\((\w+)\))");
  std::vector<std::string> found;
  for (const fs::directory_entry& file : fs::directory_iterator(VESK_CHECK_SOURCES_DIR)) {
    if (file.path().extension() != ".cpp") {
      continue;
    }
    std::ifstream in(file.path());
    std::string text;
    std::string module;
    std::smatch match;
    for (unsigned line = 1; std::getline(in, text); ++line) {
      if (std::regex_search(text, match, NAMESPACE)) {
        module = match[1].str() + "::";
      } else if (std::regex_search(text, match, DEFINITION)) {
        found.push_back(described(module + match[1].str(), file.path().filename().string(), line));
      }
    }
  }
  std::ranges::sort(found);
  return found;
}

TEST(Registry, NamesAreUniqueAscendingAndRunnable) {
  const auto entries = registry();
  ASSERT_FALSE(entries.empty());
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_TRUE(seen.insert(entries[i].name).second) << "duplicate " << entries[i].name;
    if (i > 0) {
      EXPECT_LT(entries[i - 1].name, entries[i].name) << "out of order";
    }
    EXPECT_FALSE(entries[i].ignored);
    EXPECT_FALSE(entries[i].should_fail);
    EXPECT_NE(entries[i].run, nullptr);
  }
}

// The registry holds exactly the checks whose definitions the sources hold: none dropped by the
// link, none added, each under the name its namespace gives it and pointing at its definition.
TEST(Registry, HoldsEveryCheckDefinedInTheSources) {
  std::vector<std::string> registered;
  for (const CheckEntry& entry : registry()) {
    const fs::path file(entry.site.file_name());
    EXPECT_EQ(file.parent_path().filename(), "src") << entry.name << " in " << file;
    EXPECT_EQ(file.parent_path().parent_path().filename(), "checks")
        << entry.name << " in " << file;
    registered.push_back(described(entry.name, file.filename().string(), entry.site.line()));
  }
  std::ranges::sort(registered);
  const std::vector<std::string> defined = defined_checks();
  ASSERT_FALSE(defined.empty());
  EXPECT_EQ(registered, defined);
}

}  // namespace
}  // namespace vesk::checks
