// Which staged links a reset's paths reach.

#include <gtest/gtest.h>

#include "vossel/reset/staged_links.hpp"

namespace vossel::reset {
namespace {

TEST(SelectLinkPaths, RootReachesEveryLinkAndOtherPathsTheirSubtrees) {
  struct Case {
    std::vector<std::string> user;
    std::vector<std::string> expected;
  };
  // Having ab beside a tells a subtree match from a text prefix: a selects a and a/b, not ab.
  // Selection only reaches downward, so c/d/e does not pick the link c/d above it.
  const std::vector<std::string> links = {"a", "a/b", "ab", "c/d"};
  const std::vector<Case> cases = {
      {{""}, links},
      {{"x", ""}, links},
      {{"a"}, {"a", "a/b"}},
      {{"a/b"}, {"a/b"}},
      {{"c"}, {"c/d"}},
      {{"c/d/e"}, {}},
      {{"ab", "c/d"}, {"ab", "c/d"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(select_link_paths(c.user, links), c.expected) << ::testing::PrintToString(c.user);
}

}  // namespace
}  // namespace vossel::reset
