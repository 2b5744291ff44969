#include "tw2/ignore/ignore_rule.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw2::ignore {
namespace {

TEST(IgnoreRuleCatalogue, HoldsTheRulesInSuggestionOrder) {
  const std::vector<std::string> expected = {
      "unreal-saved",   "unreal-intermediate", "unreal-ddc",         "unreal-build",       "unreal-vs",
      "unreal-vcdb",    "unreal-binaries",     "unreal-sln",         "unity-library",      "unity-temp",
      "unity-logs",     "unity-obj",           "unity-build",        "unity-usersettings", "unity-csproj",
      "unity-sln",      "godot-godot",         "godot-import",       "os-dsstore",         "os-thumbsdb",
      "office-lock",    "dcc-blender-backup",  "dcc-houdini-backup", "dcc-c4d-gi",         "dcc-c4d-gi2"};
  std::vector<std::string> ids;
  for (const IgnoreRule& r : ignore_rule_catalogue()) ids.emplace_back(r.id);
  EXPECT_EQ(ids, expected);
}

TEST(IgnoreRuleCatalogue, AnchoredRulesAreExactlyTheProjectFolderRules) {
  for (const IgnoreRule& r : ignore_rule_catalogue()) {
    EXPECT_EQ(r.anchored, r.match_kind == IgnoreMatchKind::ProjectFolder) << r.id;
    if (r.anchored) {
      EXPECT_NE(r.engine, EngineKind::Any) << r.id;
    }
  }
}

TEST(IgnoreRuleCatalogue, UnticksOnlyBinariesSolutionAndProjectFiles) {
  std::set<std::string> unticked;
  for (const IgnoreRule& r : ignore_rule_catalogue()) {
    if (!r.default_checked) unticked.emplace(r.id);
  }
  EXPECT_EQ(unticked, (std::set<std::string>{"unreal-binaries", "unreal-sln", "unity-csproj", "unity-sln"}));
}

TEST(IgnoreRuleCatalogue, KeepsTheFrontEndLabels) {
  const IgnoreRule* office = find_ignore_rule("office-lock");
  ASSERT_NE(office, nullptr);
  EXPECT_EQ(office->label, "~$* (Office-Sperrdateien)");
  const IgnoreRule* blender = find_ignore_rule("dcc-blender-backup");
  ASSERT_NE(blender, nullptr);
  EXPECT_EQ(blender->label, "*.blend1, *.blend2 \xE2\x80\xA6");
  EXPECT_EQ(blender->value, "*.blend[0-9]*");
  EXPECT_EQ(find_ignore_rule("unreal-vcdb")->label, "*.VC.db");
}

TEST(IgnoreRuleIds, OlderSpellingsResolveToTheCatalogueIds) {
  const struct {
    const char* id;
    const char* canonical;
  } cases[] = {
      {"kestrine-saved", "unreal-saved"},       {"kestrine-intermediate", "unreal-intermediate"},
      {"kestrine-ddc", "unreal-ddc"},           {"kestrine-build", "unreal-build"},
      {"kestrine-vs", "unreal-vs"},             {"kestrine-vcdb", "unreal-vcdb"},
      {"kestrine-binaries", "unreal-binaries"}, {"kestrine-sln", "unreal-sln"},
      {"unreal-saved", "unreal-saved"},         {"os-dsstore", "os-dsstore"},
      {"no-such-rule", "no-such-rule"},         {"Unreal-Saved", "Unreal-Saved"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_ignore_rule_id(c.id), c.canonical) << c.id;
  ASSERT_NE(find_ignore_rule("kestrine-ddc"), nullptr);
  EXPECT_EQ(find_ignore_rule("kestrine-ddc")->id, "unreal-ddc");
  EXPECT_EQ(find_ignore_rule("no-such-rule"), nullptr);
  EXPECT_EQ(find_ignore_rule(""), nullptr);
}

}  // namespace
}  // namespace tw2::ignore
