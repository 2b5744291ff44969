/*
 * Checks how engine projects are found below a folder, using temporary directories that hold just
 * the marker files. The helpers write one marker per engine kind, and each test compares the full
 * result, so both the order and the absence of extra entries are checked. Together the cases fix
 * the sort order, the search depth, the skipped folders and what counts as a marker.
 */
#include "tw2/ignore/engine_projects.hpp"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "temp_project.hpp"

namespace tw2::ignore {
namespace {

using testing::TempProject;

// An empty `rel` puts the marker at the root, without a leading slash.
void make_kestrine(const TempProject& p, const std::string& rel, const std::string& file = "Game.kproject") {
  p.write(rel.empty() ? file : rel + "/" + file, "{}");
}
void make_unity(const TempProject& p, const std::string& rel) {
  p.write((rel.empty() ? "" : rel + "/") + "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3");
}
void make_godot(const TempProject& p, const std::string& rel) {
  p.write((rel.empty() ? "" : rel + "/") + "project.godot", "[application]");
}

TEST(DetectEngineProjects, EmptyFolderHasNone) {
  TempProject p;
  EXPECT_TRUE(detect_engine_projects(p.root()).empty());
}

// A missing folder gives an empty list, not an exception.
TEST(DetectEngineProjects, MissingFolderHasNone) {
  TempProject p;
  EXPECT_TRUE(detect_engine_projects(p.at("absent")).empty());
}

TEST(DetectEngineProjects, FindsEachKindAndSortsByPath) {
  TempProject p;
  make_godot(p, "zeta");
  make_unity(p, "Games/G");
  make_kestrine(p, "alpha/Shooter", "Shooter.KPROJECT");  // extension case is ignored
  // Created in another order than expected here. Capitals sort before small letters, so "Games/G"
  // precedes "alpha/Shooter".
  const std::vector<EngineProject> expected = {
      {"Games/G", EngineKind::Unity},
      {"alpha/Shooter", EngineKind::Kestrine},
      {"zeta", EngineKind::Godot},
  };
  EXPECT_EQ(detect_engine_projects(p.root()), expected);
}

// Paths order by their components: "Game/Client" lies inside "Game", which
// comes before "Game-Tools", although "-" and "." sort before "/" as bytes.
TEST(DetectEngineProjects, SortsPathsComponentByComponent) {
  TempProject p;
  make_unity(p, "Game.Old");
  make_unity(p, "Game-Tools");
  make_unity(p, "Game/Client");
  const std::vector<EngineProject> expected = {
      {"Game/Client", EngineKind::Unity},
      {"Game-Tools", EngineKind::Unity},
      {"Game.Old", EngineKind::Unity},
  };
  EXPECT_EQ(detect_engine_projects(p.root()), expected);
}

// The Unity project below is valid by itself but goes unreported, since it lies inside another
// project.
TEST(DetectEngineProjects, ProjectAtTheRootHasAnEmptyPathAndHidesNestedOnes) {
  TempProject p;
  make_kestrine(p, "");
  make_unity(p, "Plugins/Inner");
  EXPECT_EQ(detect_engine_projects(p.root()), (std::vector<EngineProject>{{"", EngineKind::Kestrine}}));
}

// Each kind gets its own entry with the same path, and the tie is settled in the order Kestrine,
// Unity, Godot.
TEST(DetectEngineProjects, OneFolderMayBeSeveralKinds) {
  TempProject p;
  make_kestrine(p, "Both");
  make_unity(p, "Both");
  make_godot(p, "Both");
  const std::vector<EngineProject> expected = {
      {"Both", EngineKind::Kestrine}, {"Both", EngineKind::Unity}, {"Both", EngineKind::Godot}};
  EXPECT_EQ(detect_engine_projects(p.root()), expected);
}

// Depth counts folders below the root: "d" is the fourth and is found, "five" is the fifth and is
// not.
TEST(DetectEngineProjects, SearchesFourLevelsDeepAndNoFurther) {
  TempProject p;
  make_godot(p, "a/b/c/d");
  make_godot(p, "x/y/z/w/five");
  EXPECT_EQ(detect_engine_projects(p.root()), (std::vector<EngineProject>{{"a/b/c/d", EngineKind::Godot}}));
}

TEST(DetectEngineProjects, SkipsHiddenBuildAndCacheFolders) {
  TempProject p;
  // "temp" and "LOGS" differ in case from the usual "Temp" and "Logs", so the skip list must
  // ignore case.
  for (const char* skipped : {".hidden", "Library", "temp", "LOGS", "obj", "Build", "Builds", "Saved",
                              "Intermediate", "DerivedDataCache", "Binaries", "UserSettings", "node_modules",
                              "target"}) {
    make_godot(p, std::string(skipped) + "/Inside");
  }
  // Shows that the search did run and still enters ordinary folders.
  make_godot(p, "Content/Kept");
  EXPECT_EQ(detect_engine_projects(p.root()), (std::vector<EngineProject>{{"Content/Kept", EngineKind::Godot}}));
}

TEST(DetectEngineProjects, MarkersMustBeWhereTheKindExpectsThem) {
  TempProject p;
  p.mkdir("NoKestrine/Game.kproject");        // a folder, not a file
  p.write("NoUnity/ProjectVersion.txt", "");  // not under ProjectSettings
  p.write("NoKestrine2/Game.kprojectx", "");  // another extension
  // The name "project.godot" must match as a whole, not as a beginning.
  p.write("NoGodot/Project.Godot.txt", "");
  EXPECT_TRUE(detect_engine_projects(p.root()).empty());
}

TEST(DetectEngineProjects, DoesNotFollowSymbolicLinks) {
  TempProject outside;
  make_godot(outside, "Elsewhere");
  TempProject p;
  // The link's target holds a marker directly, so following it would report "Linked".
  std::filesystem::create_directory_symlink(outside.at("Elsewhere"), p.at("Linked"));
  EXPECT_TRUE(detect_engine_projects(p.root()).empty());
}

}  // namespace
}  // namespace tw2::ignore
