/*
 * Tests which paths a rule catches, given the engine projects of a tree. An IgnoreMatcher is built
 * once from the project list and then asked about rule and path pairs; slashes and letter case
 * must make no difference on either side. Most rules come from the catalogue, and the last test
 * builds its own to reach patterns the catalogue lacks.
 */
#include "tw2/ignore/rule_match.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace tw2::ignore {
namespace {

TEST(NormalizeRulePath, TurnsBackslashesAndFoldsCase) {
  EXPECT_EQ(normalize_rule_path("Game\\Saved\\Log.TXT"), "game/saved/log.txt");
  // Folding reaches beyond ASCII: the two-byte capital umlauts become their small forms.
  EXPECT_EQ(normalize_rule_path("\xC3\x84RGER/\xC3\x96L"), "\xC3\xA4rger/\xC3\xB6l");
  EXPECT_EQ(normalize_rule_path(""), "");
}

// One row of the table: a rule id, a path relative to the tree's root, and whether the rule should
// catch it.
struct MatchCase {
  const char* rule;
  const char* path;
  bool expected;
};

TEST(IgnoreMatcher, MatchesTableOfCases) {
  // The empty path is the root itself. One project is written with a backslash, yet the rows below
  // find it as Godot/Proj, so project paths are normalized like file paths. For
  // Games/G/Library/a.asset, taking off the project Games/G leaves Library/a.asset, whose first
  // folder is the rule's. Games/Gx fails because a project path must end at a slash.
  const std::vector<EngineProject> projects = {
      {"", EngineKind::Kestrine},
      {"Games/G", EngineKind::Unity},
      {"H", EngineKind::Unity},
      {"Godot\\Proj", EngineKind::Godot},
  };
  const IgnoreMatcher matcher(projects);
  const MatchCase cases[] = {
      // Folder: any folder component, never the file name.
      {"kestrine-saved", "Saved/Logs/run.log", true},
      {"kestrine-saved", "Game/saved/x", true},
      {"kestrine-saved", "Game\\SAVED\\x", true},
      {"kestrine-saved", "Saved", false},
      {"kestrine-saved", "Game/SavedGames/x", false},
      {"kestrine-vs", "src/.vs/config", true},
      // ProjectFolder: directly in a project of the rule's engine.
      {"unity-library", "Games/G/Library/a.asset", true},
      {"unity-library", "games/g/library/a.asset", true},
      {"unity-library", "Games\\G\\Library\\a.asset", true},
      {"unity-library", "H/Library/x", true},
      {"unity-library", "Games/G/Assets/Library/a.asset", false},
      {"unity-library", "Library/a.asset", false},   // the root is a Kestrine project, not Unity
      {"unity-library", "Games/Gx/Library/a", false},
      {"unity-library", "Games/G/Library", false},   // a file of that name
      {"godot-godot", "Godot/Proj/.godot/imported/x", true},
      {"godot-godot", "Godot/Proj/.godot", false},
      // Extension: "." then the value at the end of the file name.
      {"kestrine-vcdb", "Game.VC.db", true},
      {"kestrine-vcdb", "game.vc.db", true},
      {"kestrine-vcdb", "Game.VCdb", false},
      {"unity-csproj", "dir.csproj/readme", false},
      {"dcc-c4d-gi", "render/scene.GI", true},
      {"dcc-c4d-gi", "render/scene.gi2", false},
      {"dcc-c4d-gi2", "render/scene.gi2", true},
      {"kestrine-sln", "csln", false},
      // FileName.
      {"os-dsstore", ".DS_Store", true},
      {"os-dsstore", "a/b/.ds_store", true},
      {"os-dsstore", "a/.DS_Store.bak", false},
      {"os-thumbsdb", "img\\THUMBS.DB", true},
      // Glob over the file name only.
      {"office-lock", "docs/~$Plan.xlsx", true},
      {"office-lock", "~$dir/file", false},
      {"dcc-blender-backup", "scenes/SHOT.BLEND1", true},
      {"dcc-blender-backup", "scenes/shot.blend12", true},
      {"dcc-blender-backup", "scenes/shot.blend", false},
      {"dcc-houdini-backup", "fx/smoke_bak12.hip", true},
  };
  for (const MatchCase& c : cases) {
    const IgnoreRule* rule = find_ignore_rule(c.rule);
    // A mistyped id in the table stops the test here, before the pointer is dereferenced.
    ASSERT_NE(rule, nullptr) << c.rule;
    EXPECT_EQ(matcher.matches(*rule, c.path), c.expected) << c.rule << " vs " << c.path;
  }
}

TEST(IgnoreMatcher, ProjectFolderRulesNeedAProjectOfTheirEngine) {
  const IgnoreMatcher none({});
  // With no projects even a Library folder at the root is left alone; the same path matches below
  // once the root is a Unity project.
  EXPECT_FALSE(none.matches(*find_ignore_rule("unity-library"), "Library/a.asset"));
  EXPECT_FALSE(none.has_engine(EngineKind::Unity));
  // Any holds even for an empty project list, so rules not tied to an engine keep working there.
  EXPECT_TRUE(none.has_engine(EngineKind::Any));
  const std::vector<EngineProject> root_unity = {{"", EngineKind::Unity}};
  const IgnoreMatcher at_root(root_unity);
  EXPECT_TRUE(at_root.matches(*find_ignore_rule("unity-library"), "Library/a.asset"));
  EXPECT_TRUE(at_root.has_engine(EngineKind::Unity));
  EXPECT_FALSE(at_root.has_engine(EngineKind::Godot));
}

TEST(IgnoreMatcher, RulesOutsideTheCatalogueWorkToo) {
  const IgnoreMatcher matcher({});
  // A pattern that cannot be parsed matches nothing, not even a file whose name is the same text.
  const IgnoreRule broken{IgnoreMatchKind::Glob, "[unclosed", "x-broken", "", false, true, EngineKind::Any};
  EXPECT_FALSE(matcher.matches(broken, "[unclosed"));
  EXPECT_FALSE(matcher.matches(broken, "a/unclosed"));
  // The rule's value is in capitals and the path is not, so the pattern is folded as well as the
  // path.
  const IgnoreRule glob{IgnoreMatchKind::Glob, "*.TMP", "x-tmp", "", false, true, EngineKind::Any};
  EXPECT_TRUE(matcher.matches(glob, "dir/a.tmp"));
  // The same for a plain file name, here with a letter outside ASCII.
  const IgnoreRule name{IgnoreMatchKind::FileName, "\xC3\x84.txt", "x-name", "", false, true, EngineKind::Any};
  EXPECT_TRUE(matcher.matches(name, "d/\xC3\xA4.TXT"));
}

}  // namespace
}  // namespace tw2::ignore
