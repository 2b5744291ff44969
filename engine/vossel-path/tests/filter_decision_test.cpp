/*
 * Checks how a path is decided against two pattern sets: 0 for the first, 1 for the second, 2 for
 * no decision. Flag bits select the sets that may be asked, and a decision cached for the parent
 * is inherited. The fake records its calls, which separates a set that did not match from one that
 * was not consulted.
 */
#include "vossel/path/filter_decision.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vossel::path::test {
namespace {

// First set matches keys starting with "build", second with "keep"; the
// cache decides "gen" as matched by the first set.
class FakeFilter final : public PathFilterSets {
 public:
  bool first_has = true;
  bool second_has = true;
  std::vector<std::string> consulted;
  bool last_directory_flag = false;
  std::uint32_t last_state = 0;

  bool has_patterns(FilterSet set) const override { return set == FilterSet::First ? first_has : second_has; }
  CachedDecision cached_parent_decision(std::string_view parent) override {
    if (parent == "gen") return {kFilterMatchedFirst, 0};
    // Without a decision the parent still supplies a state: the 6 given here must reach matches()
    // as 7.
    return {kFilterNoDecision, 6};
  }
  bool matches(FilterSet set, std::string_view key, std::string_view, std::uint32_t state, bool dir) override {
    consulted.push_back(set == FilterSet::First ? "first" : "second");
    last_directory_flag = dir;
    last_state = state;
    // The key is the folded text, which is why "Build/x" matches "build".
    return key.starts_with(set == FilterSet::First ? "build" : "keep");
  }
};

TEST(MatchPathAgainstFilterSets, FlagsRootAndCache) {
  FakeFilter f;
  const auto P = [](std::string_view t) { return vossel_path_value_from_str(t); };
  struct Case {
    std::string_view path;
    std::uint8_t flags;
    std::uint8_t decision;
  };
  const Case cases[] = {
      {"Build/x", 0x03, 0}, {"keep/y", 0x03, 1}, {"other", 0x03, 2},
      {"", 0x03, 2},        {".", 0x03, 2},      {"build", 0x0B, 2},  // bit 3 clears bit 0
      {"keep", 0x0B, 1},    {"build", 0x09, 2},  {"keep", 0x1B, 2},   // bit 4 clears bit 1
      {"gen/file", 0x02, 0},  // the parent's cached decision is inherited
  };
  // 0x0B is 0x03 plus bit 3, so "build" loses its set while "keep" still matches; 0x1B adds bit 4
  // and leaves neither. "gen/file" matches no pattern, so its 0 can come from the cache alone.
  for (const Case& c : cases) {
    EXPECT_EQ(match_path_against_filter_sets(f, P(c.path), false, c.flags, false), c.decision)
        << c.path << " flags " << int(c.flags);
  }
  // The table run filled this list, so it has to be emptied before checking that nothing is asked.
  f.consulted.clear();
  EXPECT_EQ(match_path_against_filter_sets(f, P("build"), false, 0x09, false), kFilterNoDecision);
  EXPECT_TRUE(f.consulted.empty()) << "no set selected: nothing is asked";
  EXPECT_EQ(match_path_against_filter_sets(f, P("other/x"), true, 0x01, false), kFilterNoDecision);
  EXPECT_FALSE(f.last_directory_flag) << "the directory flag counts only with the extra flag";
  EXPECT_EQ(f.last_state, 7u);
  EXPECT_EQ(match_path_against_filter_sets(f, P("other/x"), true, 0x01, true), kFilterNoDecision);
  EXPECT_TRUE(f.last_directory_flag);
  // Even "build" stays undecided once neither set has patterns.
  f.first_has = false;
  f.second_has = false;
  EXPECT_EQ(match_path_against_filter_sets(f, P("build"), false, 0x03, false), kFilterNoDecision);
}

}  // namespace
}  // namespace vossel::path::test
