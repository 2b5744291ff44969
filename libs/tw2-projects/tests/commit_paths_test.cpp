/*
 * Checks how a user's selection in the changes view becomes the list of paths to commit. The tests
 * build a view with changes_of, state the selection as listed paths or as everything with
 * exceptions, and look at the resolved paths under the different selection modes. Submodule
 * pointers get the closest look, since whether they are taken depends on the mode and on the set
 * of paths already committed in the same run. The last test covers the matching step by itself, on
 * plain candidate lists.
 */
#include <gtest/gtest.h>

#include "flow_fixture.hpp"
#include "tw2/projects/flows/commit_paths.hpp"

namespace tw2::projects {
namespace {

using Strings = std::vector<std::string>;
using test::changes_of;

const auto kSub = git::TreeNodeKind::Submodule;
const auto kModified = git_service::NodeStatus::Modified;
const auto kConflicted = git_service::NodeStatus::Conflicted;

// Keeps only the final path list of the result; the test of .gitmodules calls
// resolve_selection_paths itself because it needs the split lists too.
Strings resolve(const git_service::ChangesState& c, CommitSelection s, SelectionMode mode = SelectionMode::Plain,
                std::set<std::string> committed = {}) {
  return resolve_selection_paths(c, s, committed, mode).paths;
}

TEST(CommitPaths, AFolderTakesTheChangedFilesBelowItAndUnknownPathsPassOn) {
  auto c = changes_of({{"art/a.png"}, {"art/sub/b.png"}, {"code/main.cpp"}});
  EXPECT_EQ(resolve(c, SelectionPaths{{"art"}}), (Strings{"art/a.png", "art/sub/b.png"}));
  // A path the view does not know is passed on rather than dropped, so a file the view has not
  // listed can still be selected.
  EXPECT_EQ(resolve(c, SelectionPaths{{"code/main.cpp", "new/unlisted.txt"}}),
            (Strings{"code/main.cpp", "new/unlisted.txt"}));
  // The paths inside SelectionAll are exceptions: art/sub takes art/sub/b.png out, and the other
  // two files stay.
  EXPECT_EQ(resolve(c, SelectionAll{{"art/sub"}}), (Strings{"art/a.png", "code/main.cpp"}));
  // The selected path takes the view's form when equal part by part.
  EXPECT_EQ(normalize_selected_paths(c, SelectionPaths{{"art//a.png"}}).paths, (Strings{"art/a.png"}));
}

TEST(CommitPaths, SubmodulePointersOnlyWithTakeVersionsAndACommitInTheRun) {
  auto c = changes_of({{"libs/core", kSub, kModified, test::moved_submodule()}});
  EXPECT_EQ(resolve(c, SelectionAll{}), Strings{});
  EXPECT_EQ(resolve(c, SelectionAll{}, SelectionMode::TakeVersions), Strings{});
  // Both conditions must hold: the mode is TakeVersions and the submodule's path is in the
  // committed set. The lines around this one each leave one of them out and get nothing, even when
  // the pointer is selected by name.
  EXPECT_EQ(resolve(c, SelectionAll{}, SelectionMode::TakeVersions, {"libs/core"}), (Strings{"libs/core"}));
  EXPECT_EQ(resolve(c, SelectionPaths{{"libs/core"}}, SelectionMode::Plain, {"libs/core"}), Strings{});
}

TEST(CommitPaths, UntakeableAndConflictedSubmodules) {
  auto c = changes_of({{"dirty", kSub, kModified, test::dirty_submodule()},
                       {"bare", kSub, kModified, std::nullopt},
                       {"clash", kSub, kConflicted, test::moved_submodule()},
                       {"file.txt"}});
  // A submodule with changes inside it and one without any submodule details are both reported.
  // The conflicted one is not, and neither is the plain file.
  EXPECT_EQ(untakeable_submodule_paths(c), (std::set<std::string>{"bare", "dirty"}));
  // A conflicted pointer is neither removed nor added by the submodule rules.
  EXPECT_EQ(resolve(c, SelectionAll{}), (Strings{"clash", "file.txt"}));
  EXPECT_EQ(resolve(c, SelectionAll{}, SelectionMode::TakeVersions, {"clash"}), (Strings{"clash", "file.txt"}));
}

TEST(CommitPaths, TheRootWrittenAsDotSelectsEverythingButSubmodulePointers) {
  auto c = changes_of({{"libs/core", kSub, kModified, test::moved_submodule()}, {"file.txt"}});
  for (const std::string root : {".", "./", "/.", "./."}) {
    EXPECT_EQ(normalize_selected_paths(c, SelectionPaths{{root}}).paths, Strings{""}) << root;
    // Selecting the root takes in the plain file but leaves the moved pointer out, in Plain and in
    // Flow mode alike.
    EXPECT_EQ(resolve(c, SelectionPaths{{root}}), Strings{"file.txt"}) << root;
    EXPECT_EQ(resolve(c, SelectionPaths{{root}}, SelectionMode::Flow), Strings{"file.txt"}) << root;
  }
}

TEST(CommitPaths, FlowModeDropsPathsOfTheCommittedSet) {
  auto c = changes_of({{"a.txt"}, {"vendor/x.txt"}});
  // An entry of the committed set covers what lies below it, so "vendor" drops vendor/x.txt
  // although the file itself is not named.
  EXPECT_EQ(resolve(c, SelectionAll{}, SelectionMode::Flow, {"vendor"}), (Strings{"a.txt"}));
}

TEST(CommitPaths, GitmodulesSelectionSplitsTheRegistrationChange) {
  // The submodule starts as a moved one and is then marked as added or removed, which gives it a
  // registration change that shows in .gitmodules as well.
  auto added = test::moved_submodule();
  added.added_or_removed = true;
  auto c = changes_of({{".gitmodules"}, {"libs/new", kSub, kModified, added}, {"readme.md"}});
  auto r = resolve_selection_paths(c, SelectionPaths{{".gitmodules", "readme.md"}}, {}, SelectionMode::Plain);
  EXPECT_EQ(r.paths, (Strings{".gitmodules", "readme.md"}));
  // The two split lists divide the resolved paths between them: .gitmodules goes into one, the
  // rest into the other.
  EXPECT_EQ(r.gitmodules_paths, (Strings{".gitmodules"}));
  EXPECT_EQ(r.other_paths, (Strings{"readme.md"}));
  // Naming .gitmodules pulls in the submodule whose registration changed, so that both can go into
  // one commit. A list without .gitmodules comes back as it was.
  EXPECT_EQ(link_gitmodules_changes(c, {".gitmodules"}), (Strings{".gitmodules", "libs/new"}));
  EXPECT_EQ(link_gitmodules_changes(c, {"readme.md"}), (Strings{"readme.md"}));
}

}  // namespace
}  // namespace tw2::projects

namespace tw2::projects {
namespace {

TEST(CommitPaths, SelectedPathsMatchChangesPartByPart) {
  const Strings candidates{"art/a.png", "art/sub/b.png", "artwork/c.png", "readme.md"};
  // The flag in the selection turns its meaning round: with false the listed paths are taken, with
  // true everything except them. The unmatched list holds selected paths that fit no candidate.
  struct Case {
    NormalizedSelection selection;
    Strings taken, unmatched;
  };
  // "ar" begins the string "art" but is no whole part of it, so it matches nothing. Unmatched
  // paths still go into the taken list, and "gone", given twice, appears once. For the same
  // reason, leaving out "art" keeps artwork/c.png. In the cases with the flag set, nothing is
  // reported as unmatched.
  const std::vector<Case> cases{
      {{false, {"art"}}, {"art/a.png", "art/sub/b.png"}, {}},
      {{false, {"art/", "art//sub"}}, {"art/a.png", "art/sub/b.png"}, {}},
      {{false, {""}}, candidates, {}},
      {{false, {"ar", "art/sub/b", "gone", "gone"}}, {"ar", "art/sub/b", "gone"}, {"ar", "art/sub/b", "gone"}},
      {{false, {"readme.md/x"}}, {"readme.md/x"}, {"readme.md/x"}},
      {{true, {"art"}}, {"artwork/c.png", "readme.md"}, {}},
      {{true, {"art//sub/", "readme.md"}}, {"art/a.png", "artwork/c.png"}, {}},
      {{true, {"/"}}, {}, {}},
  };
  for (const auto& c : cases) {
    auto [taken, unmatched] = filter_changed_paths_by_selection(candidates, c.selection);
    EXPECT_EQ(taken, c.taken) << ::testing::PrintToString(c.selection.paths);
    EXPECT_EQ(unmatched, c.unmatched) << ::testing::PrintToString(c.selection.paths);
  }
  EXPECT_EQ(filter_changed_paths_by_selection({}, {false, {""}}).second, Strings{""});

  auto view = changes_of({{"art/a.png"}, {"code/main.cpp"}});
  // Backslashes become slashes, and a leading "./" and trailing slashes go. Matching keeps to the
  // case of letters, so "Art/a.png" is not turned into the listed "art/a.png" but passes through
  // like the unknown new.txt.
  EXPECT_EQ(normalize_selected_paths(view, SelectionPaths{{"art\\a.png", "./code//", "Art/a.png", "new.txt"}}).paths,
            (Strings{"art/a.png", "code", "Art/a.png", "new.txt"}));
}

}  // namespace
}  // namespace tw2::projects
