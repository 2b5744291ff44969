/*
 * Tests how a list of candidate files becomes a list of ignore suggestions. One form of
 * suggest_ignore_rules takes a folder and finds the engine projects in it on disk; the other is
 * handed the projects, so those tests need no files. Candidates are plain data and need not exist
 * on disk: only the project markers are written. Rules that were declined, that match nothing, or
 * that catch a tracked file yield no suggestion.
 */
#include "tw2/ignore/suggestions.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_project.hpp"

namespace tw2::ignore {
namespace {

using testing::TempProject;

// Keeps the order of the suggestions, so comparing the result also checks their order.
std::vector<std::string> ids_of(const std::vector<IgnoreSuggestion>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.ruleId);
  return out;
}

TEST(SuggestIgnoreRules, CountsFilesAndAddsKnownSizes) {
  TempProject p;
  p.write("Game/Game.kproject", "{}");
  // Three files lie under Saved, and their sizes add up to 100 + 0 + 23 = 123. The .uasset file
  // matches no rule and adds nothing.
  const std::vector<IgnoreCandidate> candidates = {
      {"Game/Saved/Logs/run.log", 100},
      {"Game/Saved/Config/x.ini", std::nullopt},  // unknown size counts as 0
      {"Game/Saved/a.bin", 23},
      {"Game/Content/hero.uasset", 5000},
  };
  const auto s = suggest_ignore_rules(p.root(), candidates, {});
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], (IgnoreSuggestion{"kestrine-saved", "Saved/", 3, 123, true}));
}

// The marker counts by its ending in any letter case, even when the file is empty. A longer ending
// or a bare "kproject" without the dot does not count.
TEST(SuggestIgnoreRules, AKestrineRootIsAFolderHoldingAKprojectFile) {
  const struct {
    const char* marker;  // written empty; nullptr writes nothing
    bool suggested;
  } cases[] = {
      {"Game/Game.kproject", true},
      {"Game/GAME.KPROJECT", true},
      {"Game/Game.kprojectx", false},
      {"Game/kproject", false},
      {nullptr, false},
  };
  const std::vector<IgnoreCandidate> candidates = {{"Game/Saved/x.log", 42, true}};
  for (const auto& c : cases) {
    TempProject p;
    if (c.marker) p.write(c.marker, "");
    const auto s = suggest_ignore_rules(p.root(), candidates, {});
    if (c.suggested) {
      ASSERT_EQ(s.size(), 1u) << c.marker;
      EXPECT_EQ(s[0], (IgnoreSuggestion{"kestrine-saved", "Saved/", 1, 42, true})) << c.marker;
    } else {
      EXPECT_TRUE(s.empty()) << (c.marker ? c.marker : "no marker");
    }
  }
}

TEST(SuggestIgnoreRules, EngineRulesNeedAProjectOfTheirEngine) {
  // One candidate for each engine, so the result shows which projects were found: none in the bare
  // folder, only Unity in the second.
  const std::vector<IgnoreCandidate> candidates = {{"Saved/Logs/run.log", 1}, {"Library/x.asset", 1}};
  TempProject bare;
  EXPECT_TRUE(suggest_ignore_rules(bare.root(), candidates, {}).empty());

  TempProject unity;
  unity.write("ProjectSettings/ProjectVersion.txt", "");
  EXPECT_EQ(ids_of(suggest_ignore_rules(unity.root(), candidates, {})), (std::vector<std::string>{"unity-library"}));
}

TEST(SuggestIgnoreRules, FollowsCatalogueOrderAndFlags) {
  TempProject p;
  p.write("Proj.kproject", "");
  p.write("Sub/ProjectSettings/ProjectVersion.txt", "");
  // Listed out of catalogue order on purpose: the result must follow the catalogue, not the
  // candidates. Sub/Temp/t and Sub/Assembly.csproj would need a Unity project to match.
  const std::vector<IgnoreCandidate> candidates = {
      {"Thumbs.db", 1}, {"Game.sln", 1}, {"Sub/Temp/t", 1}, {"Binaries/Win64/a.dll", 1}, {"a/.DS_Store", 1},
      {"Sub/Assembly.csproj", 1},
  };
  const auto s = suggest_ignore_rules(p.root(), candidates, {});
  // The root is a Kestrine project, so its search stops there and Sub is never found.
  EXPECT_EQ(ids_of(s), (std::vector<std::string>{"kestrine-binaries", "kestrine-sln", "os-dsstore", "os-thumbsdb"}));
  EXPECT_FALSE(s[0].defaultChecked);
  EXPECT_FALSE(s[1].defaultChecked);
  EXPECT_TRUE(s[2].defaultChecked);
}

TEST(SuggestIgnoreRules, BothSolutionRulesFireForAKestrineAndUnityTree) {
  TempProject p;
  p.write("U/Game.kproject", "");
  p.write("Y/ProjectSettings/ProjectVersion.txt", "");
  // X.sln matches the solution rule of both engines, so one file can count towards several
  // suggestions.
  const std::vector<IgnoreCandidate> candidates = {{"X.sln", 7}, {"Y/Temp/a", 1}, {"U/Temp/a", 1}};
  const auto s = suggest_ignore_rules(p.root(), candidates, {});
  ASSERT_EQ(ids_of(s), (std::vector<std::string>{"kestrine-sln", "unity-temp", "unity-sln"}));
  EXPECT_EQ(s[1].matchedFiles, 1u);  // U/Temp is not inside a Unity project
}

TEST(SuggestIgnoreRules, DeclinedRulesNeverComeBack) {
  TempProject p;
  p.write("Game.kproject", "");
  const std::vector<IgnoreCandidate> candidates = {{"Saved/a", 1}, {"Intermediate/b", 1}, {".DS_Store", 1}};
  // The order of the declined ids does not matter; here it is the reverse of the catalogue's.
  const std::vector<std::string> declined = {"os-dsstore", "kestrine-saved"};
  EXPECT_EQ(ids_of(suggest_ignore_rules(p.root(), candidates, declined)),
            (std::vector<std::string>{"kestrine-intermediate"}));
}

TEST(SuggestIgnoreRules, ARuleThatCatchesATrackedFileIsDropped) {
  // A false third member marks a tracked file; left out, the candidate counts as untracked. The
  // one tracked .DS_Store drops the whole rule, although a/.DS_Store alone would have raised it.
  const std::vector<IgnoreCandidate> candidates = {
      {"a/.DS_Store", 10, true}, {".DS_Store", 5, false}, {"x.blend1", 4, true}};
  const auto s = suggest_ignore_rules(std::vector<EngineProject>{}, candidates, {});
  EXPECT_EQ(ids_of(s), (std::vector<std::string>{"dcc-blender-backup"}));
}

TEST(SuggestIgnoreRules, MatchingIgnoresLetterCase) {
  // Only the first file counts, because the pattern needs a digit after ".blend".
  const std::vector<IgnoreCandidate> candidates = {{"Scenes/SHOT.BLEND2", 8}, {"scenes/shot.blend", 9}};
  const auto s = suggest_ignore_rules(std::vector<EngineProject>{}, candidates, {});
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], (IgnoreSuggestion{"dcc-blender-backup", "*.blend1, *.blend2 \xE2\x80\xA6", 1, 8, true}));
}

TEST(SuggestIgnoreRules, ByteSumSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Plain addition would wrap to 4 after the second file and give 5 after the third. The sum must
  // stay at the maximum instead, while the file count goes on to 3.
  const std::vector<IgnoreCandidate> candidates = {{"a.gi", kMax - 5}, {"b.gi", 10}, {"c.gi", 1}};
  const auto s = suggest_ignore_rules(std::vector<EngineProject>{}, candidates, {});
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].matchedFiles, 3u);
  EXPECT_EQ(s[0].matchedBytes, kMax);
}

TEST(SuggestIgnoreRules, NoCandidatesNoSuggestions) {
  EXPECT_TRUE(suggest_ignore_rules(std::vector<EngineProject>{}, {}, {}).empty());
}

TEST(IgnoreSuggestionJson, KeysInTheFrontEndsOrder) {
  // The byte count is the largest 64-bit value, so passing through a signed or floating-point
  // number would change the text.
  const IgnoreSuggestion s{"office-lock", "~$* (Office-Sperrdateien)", 2, 18446744073709551615ull, true};
  // Comparing the dumped text rather than parsed JSON is what makes the key order part of the
  // check.
  EXPECT_EQ(to_json(s).dump(),
            R"j({"ruleId":"office-lock","label":"~$* (Office-Sperrdateien)","matchedFiles":2,)j"
            R"j("matchedBytes":18446744073709551615,"defaultChecked":true})j");
}

}  // namespace
}  // namespace tw2::ignore
