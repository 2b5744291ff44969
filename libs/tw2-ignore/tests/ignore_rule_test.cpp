/*
 * Pins the built-in rule catalogue: its order, its flags, the labels users see and the lookup by
 * id. The tests walk ignore_rule_catalogue() or ask find_ignore_rule(), so adding, moving or
 * renaming a rule needs a matching edit here.
 */
#include "tw2/ignore/ignore_rule.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw2::ignore {
namespace {

TEST(IgnoreRuleCatalogue, HoldsTheRulesInSuggestionOrder) {
  const std::vector<std::string> expected = {
      "kestrine-saved", "kestrine-intermediate", "kestrine-ddc", "kestrine-build", "kestrine-vs", "kestrine-vcdb",
      "kestrine-binaries", "kestrine-sln",
      "unity-library", "unity-temp", "unity-logs", "unity-obj", "unity-build", "unity-usersettings", "unity-csproj",
      "unity-sln",
      "godot-godot", "godot-import",
      "os-dsstore", "os-thumbsdb", "office-lock", "dcc-blender-backup", "dcc-houdini-backup", "dcc-c4d-gi",
      "dcc-c4d-gi2"};
  // Comparing whole lists catches a missing, extra, repeated or moved id in one check.
  std::vector<std::string> ids;
  for (const IgnoreRule& r : ignore_rule_catalogue()) ids.emplace_back(r.id);
  EXPECT_EQ(ids, expected);
}

TEST(IgnoreRuleCatalogue, AnchoredRulesAreExactlyTheProjectFolderRules) {
  for (const IgnoreRule& r : ignore_rule_catalogue()) {
    // The equality works both ways: a ProjectFolder rule without the flag fails, and so does any
    // other rule with it.
    EXPECT_EQ(r.anchored, r.match_kind == IgnoreMatchKind::ProjectFolder) << r.id;
    if (r.anchored) {
      // An anchored rule applies inside projects of its engine, so it has to name one.
      EXPECT_NE(r.engine, EngineKind::Any) << r.id;
    }
  }
}

TEST(IgnoreRuleCatalogue, UnticksOnlyBinariesSolutionAndProjectFiles) {
  // A set is enough here, because the order is pinned by the first test.
  std::set<std::string> unticked;
  for (const IgnoreRule& r : ignore_rule_catalogue()) {
    if (!r.default_checked) unticked.emplace(r.id);
  }
  EXPECT_EQ(unticked, (std::set<std::string>{"kestrine-binaries", "kestrine-sln", "unity-csproj", "unity-sln"}));
}

TEST(IgnoreRuleCatalogue, KeepsTheFrontEndLabels) {
  const IgnoreRule* office = find_ignore_rule("office-lock");
  ASSERT_NE(office, nullptr);
  EXPECT_EQ(office->label, "~$* (Office-Sperrdateien)");
  const IgnoreRule* blender = find_ignore_rule("dcc-blender-backup");
  ASSERT_NE(blender, nullptr);
  EXPECT_EQ(blender->label, "*.blend1, *.blend2 \xE2\x80\xA6");
  // The label shows two sample endings, while the value is the pattern that matches any digit
  // after ".blend".
  EXPECT_EQ(blender->value, "*.blend[0-9]*");
  EXPECT_EQ(find_ignore_rule("kestrine-vcdb")->label, "*.VC.db");
}

TEST(IgnoreRuleIds, OnlyTheExactCatalogueIdFindsARule) {
  ASSERT_NE(find_ignore_rule("kestrine-ddc"), nullptr);
  EXPECT_EQ(find_ignore_rule("kestrine-ddc")->id, "kestrine-ddc");
  EXPECT_EQ(find_ignore_rule("kestrine-ddc")->engine, EngineKind::Kestrine);
  // In turn: wrong case, a trailing space, a missing prefix, an unknown id and an empty one. None
  // of them is trimmed or folded into a match.
  for (const char* id : {"Kestrine-DDC", "kestrine-ddc ", "ddc", "no-such-rule", ""}) {
    EXPECT_EQ(find_ignore_rule(id), nullptr) << id;
  }
}

}  // namespace
}  // namespace tw2::ignore
