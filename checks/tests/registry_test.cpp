#include "vesk/checks/registry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vesk::checks {
namespace {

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

}  // namespace
}  // namespace vesk::checks
