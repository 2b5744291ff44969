/*
 * Checks how one line of a view filter document becomes a rule and how a rule becomes a line
 * again. A line turns into a path rule only if it names one literal path anchored at the root;
 * comments, blank lines and patterns stay raw rules with their exact text. The remaining tests use
 * such rules to derive patterns, drop superseded ones and pick top-level names.
 */
#include "tw2/vossel_service/view_filter_rule.hpp"

#include <gtest/gtest.h>

namespace tw2::vossel_service {
namespace {

ViewFilterRule path_rule(std::string p, bool negated = false) { return ViewFilterPathRule{std::move(p), negated}; }
ViewFilterRule raw_rule(std::string t) { return ViewFilterRawRule{std::move(t)}; }

TEST(ViewFilterRule, LinesReadAsPathOrRawRules) {
  struct Case {
    std::string line;
    ViewFilterRule rule;
  };
  const Case cases[] = {
      {"/Art/Textures", path_rule("art/textures")},
      {"!/Art", path_rule("art", true)},
      {"Art/Textures", path_rule("art/textures")},
      {"  /Ärger/Über  ", path_rule("ärger/über")},
      {"/a\\*b", path_rule("a*b")},
      {"!/\\!x", path_rule("!x", true)},
      {"Art", raw_rule("Art")},
      {"*.psd", raw_rule("*.psd")},
      {"/Art/*.png", raw_rule("/Art/*.png")},
      {"/Art/", raw_rule("/Art/")},
      {"!", raw_rule("!")},
      {"!!x", raw_rule("!!x")},
      {"# comment", raw_rule("# comment")},
      {"   ", raw_rule("   ")},
      {"", raw_rule("")},
      {"/a\\xb", raw_rule("/a\\xb")},
      {"/a//b", raw_rule("/a//b")},
      {"/a\\", raw_rule("/a\\")},
      {"\\!a/b", raw_rule("\\!a/b")},
      {"/", raw_rule("/")},
  };
  for (const Case& c : cases) EXPECT_EQ(view_filter_rule_from_line(c.line), c.rule) << c.line;
}

TEST(ViewFilterRule, WritingEscapesAndReadsBack) {
  // Characters with a meaning in patterns are escaped, but closing brackets are not. A negated !x
  // becomes !/\!x: the first mark negates, the second belongs to the name.
  const ViewFilterPathRule cases[] = {{"art/textures", false}, {"a*b", false}, {"!x", true}, {"a{b}[c]?\\", false}};
  const std::string lines[] = {"/art/textures", "/a\\*b", "!/\\!x", "/a\\{b}\\[c]\\?\\\\"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(view_filter_rule_line(cases[i]), lines[i]);
    EXPECT_EQ(view_filter_rule_from_line(lines[i]), ViewFilterRule(cases[i])) << lines[i];
  }
}

TEST(ViewFilterRule, LinesAreTakenOneByOne) {
  // Each call cuts one line off the front of this view, and the loop ends when none is left. The
  // empty line still yields a rule, and the last line needs no line feed.
  std::string_view text = "/a/b\r\n# c\n\nlast";
  std::vector<ViewFilterRule> rules;
  while (auto rule = parse_view_filter_rule(text)) rules.push_back(*rule);
  EXPECT_EQ(rules, (std::vector<ViewFilterRule>{path_rule("a/b"), raw_rule("# c"), raw_rule(""), raw_rule("last")}));
}

TEST(ViewFilterRule, PatternsLeaveOutBlankAndCommentLines) {
  EXPECT_EQ(view_filter_rule_pattern(path_rule("art", true)), "!/art");
  EXPECT_EQ(view_filter_rule_pattern(raw_rule("  *.psd ")), "*.psd");
  EXPECT_EQ(view_filter_rule_pattern(raw_rule(" # x")), std::nullopt);
  EXPECT_EQ(view_filter_rule_pattern(raw_rule("  ")), std::nullopt);
}

TEST(ViewFilterRule, SupersedingAPathDropsItAndWhatLiesBelow) {
  const std::vector<ViewFilterRule> rules = {path_rule("art"), raw_rule("*.psd"), path_rule("art/textures", true),
                                             path_rule("artwork"), raw_rule("/art/*.png")};
  EXPECT_EQ(rules_without_path(rules, "art"),
            (std::vector<ViewFilterRule>{raw_rule("*.psd"), path_rule("artwork"), raw_rule("/art/*.png")}));
}

TEST(ViewFilterRule, SingleComponentsAndTopLevelEntries) {
  // Trailing slashes do not count against a path, but a leading or inner one does. A lone slash
  // passes, the empty text does not.
  for (auto [path, single] : {std::pair{"a", true}, {"a/", true}, {"/a", false}, {"a/b", false}, {"", false},
                              {"/", true}, {"a//", true}})
    EXPECT_EQ(is_single_component_path(path), single) << path;
  const std::vector<std::string> names = {".TW", "a", ".VosselIgnore", ".vosselignore", "b"};
  // Each call moves the span past the name it returns and past the names it skips, here .TW and
  // .vosselignore in either spelling.
  std::span<const std::string> rest = names;
  EXPECT_EQ(next_top_level_entry(rest), "a");
  EXPECT_EQ(next_top_level_entry(rest), "b");
  EXPECT_EQ(next_top_level_entry(rest), std::nullopt);
}

}  // namespace
}  // namespace tw2::vossel_service
