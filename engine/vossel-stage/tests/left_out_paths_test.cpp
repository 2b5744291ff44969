// Which paths a list of left-out subtrees covers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vossel/stage/stage_directory.hpp"

namespace vossel::stage {
namespace {

TEST(LeftOutPathsTest, APathIsCoveredByItselfAndItsAncestorsOnly) {
  struct Case {
    std::vector<std::string> listed;
    const char* path;
    bool covered;
  };
  const Case cases[] = {
      {{"a"}, "a", true},
      {{"a"}, "a/b", true},
      {{"a"}, "a/b/c", true},
      {{"a"}, "ab", false},
      {{"a"}, "", false},
      {{"a/b"}, "a", false},
      {{"A"}, "a", false},  // no case folding
      {{""}, "", false},    // an empty entry names nothing
      {{""}, "a", false},
      {{"", "x", "a/b"}, "a/b/c", true},
      {{}, "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " among " + std::to_string(c.listed.size()));
    EXPECT_EQ(path_at_or_below_any(c.path, c.listed), c.covered);
  }
}

}  // namespace
}  // namespace vossel::stage
