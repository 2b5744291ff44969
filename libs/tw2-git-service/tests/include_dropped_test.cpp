/*
 * Checks that dropping paths into a sparse checkout widens the sparse definition just enough to
 * bring them in. The fixture tests call include_dropped_paths_in_repo on one repository, with a
 * parallel array saying which paths are folders, then compare git's sparse state, the files on
 * disk and the published events. Folders keep the definition in cone mode, while a file outside
 * the cone turns it into patterns. The last test goes through include_dropped_paths, which splits
 * one drop among the repositories of a project.
 */
#include "service_fixture.hpp"
#include "tw2/git/sparse.hpp"
#include "tw2/git_service/actions/include_dropped.hpp"

namespace tw2::git_service::test {
namespace {

// Each test starts from a full checkout with tracked files in several folders and one ignored
// file; a test that needs a sparse checkout narrows it itself.
class IncludeDroppedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = make_repo(tmp_ / "repo");
    write_file(repo_ / ".gitignore", "*.tmp\n");
    for (const char* f : {"Art/a.txt", "Code/main.c", "Docs/d.md", "Docs/Deep/x.md", "Other/o.txt", "top.txt"}) write_file(repo_ / f, "x\n");
    commit_all(repo_, "tree");
    // Written after the commit and matched by .gitignore, so git never tracks it; it shows whether
    // changing the cone touches files that git could not restore.
    write_file(repo_ / "Code" / "Cache" / "c.tmp", "ignored");
    service_ = make_service(repo_, events_);
  }
  // Declared first and so destroyed last: the folder outlives the service that works in it.
  TempDir tmp_;
  fs::path repo_;
  // Shared with the service, which publishes into it. Tests call take() to drop the events of
  // their setup before the step they check.
  std::shared_ptr<PublishedEvents> events_ = std::make_shared<PublishedEvents>();
  std::unique_ptr<GitRepoService> service_;
};

TEST_F(IncludeDroppedTest, NotSparseOrCoveredRunsNothing) {
  const std::vector<std::string> paths{"Docs"};
  // A plain array because std::vector<bool> packs its bits and cannot be viewed as a run of bools.
  const bool dirs[] = {true};
  auto outcome = include_dropped_paths_in_repo(*service_, paths, dirs);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->changed);
  ASSERT_TRUE(git::set_sparse_patterns(service_->provider(), repo_, std::vector<std::string>{"Art"}, true));
  // Neither path needs to exist: "Art/new" lies inside the cone folder, and a file at the root is
  // covered because cone mode always includes the root's own files.
  const std::vector<std::string> covered{"Art/new", "top2.txt"};
  const bool flags[] = {true, false};
  outcome = include_dropped_paths_in_repo(*service_, covered, flags);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->changed);
  const bool too_many[] = {true, false};
  auto mismatch = include_dropped_paths_in_repo(*service_, paths, too_many);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().user_message(), "paths and is_dir must be the same length");
}

TEST_F(IncludeDroppedTest, ConeFoldersAreAddedAndAFileSwitchesToPatterns) {
  ASSERT_TRUE(git::set_sparse_patterns(service_->provider(), repo_, std::vector<std::string>{"Art"}, true));
  // Narrowing to "Art" removed the tracked files of "Code" but must leave the ignored one; it is
  // read again after widening.
  EXPECT_EQ(read_file(repo_ / "Code" / "Cache" / "c.tmp"), "ignored");
  events_->take();
  // The backslash is turned into a slash, so the definition gets "Docs/Deep". The result is listed
  // in sorted order, not in the order of the drop.
  const std::vector<std::string> folders{"Docs\\Deep", "Code"};
  const bool both[] = {true, true};
  auto added = include_dropped_paths_in_repo(*service_, folders, both);
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_TRUE(added->changed);
  EXPECT_EQ(git::read_sparse_state(service_->provider(), repo_),
            (git::SparseState{git::SparseKind::Cone, {"Art", "Code", "Docs/Deep"}}));
  EXPECT_TRUE(fs::exists(repo_ / "Code" / "main.c"));
  EXPECT_EQ(read_file(repo_ / "Code" / "Cache" / "c.tmp"), "ignored");
  const auto published = events_->take();
  EXPECT_NE(std::find(published.begin(), published.end(), "vcs://state/sparse"), published.end());

  // A cone can name only folders, so taking in this file alone means leaving cone mode.
  const std::vector<std::string> mixed{"Other/o.txt"};
  const bool file[] = {false};
  auto patterned = include_dropped_paths_in_repo(*service_, mixed, file);
  ASSERT_TRUE(patterned) << patterned.error().display();
  const auto state = git::read_sparse_state(service_->provider(), repo_);
  EXPECT_EQ(state.kind, git::SparseKind::Patterns);
  // The leading slash ties the pattern to the root, so a file of the same path deeper in the tree
  // does not match.
  EXPECT_EQ(state.patterns.back(), "/Other/o.txt");
  EXPECT_TRUE(fs::exists(repo_ / "Other" / "o.txt"));
  // The folders added earlier have to survive the switch from cone to patterns.
  EXPECT_TRUE(fs::exists(repo_ / "Docs" / "Deep" / "x.md"));
  EXPECT_TRUE(fs::exists(repo_ / "Code" / "main.c"));
}

// A cone folder's parents hold only their own files: a folder dropped beside
// the cone folder is taken in, items within the cone or leading to it are not.
TEST_F(IncludeDroppedTest, ParentsOfAConeFolderDoNotCoverTheirOtherFolders) {
  write_file(repo_ / "Docs" / "More" / "m.md", "m\n");
  commit_all(repo_, "more");
  ASSERT_TRUE(git::set_sparse_patterns(service_->provider(), repo_, std::vector<std::string>{"Docs/Deep"}, true));
  // Proves the starting point: a cone on "Docs/Deep" does not bring in its sibling "Docs/More".
  ASSERT_FALSE(fs::exists(repo_ / "Docs" / "More" / "m.md"));
  // Only the first path widens the cone. "Docs/Deep/New" is inside it, "Docs" merely leads to it,
  // and "Docs/n.txt" is a file directly in such a parent, which cone mode includes.
  const std::vector<std::string> dropped{"Docs/More", "Docs/Deep/New", "Docs", "Docs/n.txt"};
  const bool dirs[] = {true, true, true, false};
  events_->take();
  auto added = include_dropped_paths_in_repo(*service_, dropped, dirs);
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_TRUE(added->changed);
  EXPECT_EQ(events_->take(), (std::vector<std::string>{"vcs://state/tree", "vcs://state/changes", "vcs://state/sparse"}));
  EXPECT_EQ(git::read_sparse_state(service_->provider(), repo_),
            (git::SparseState{git::SparseKind::Cone, {"Docs/Deep", "Docs/More"}}));
  EXPECT_TRUE(fs::exists(repo_ / "Docs" / "More" / "m.md"));
}

// Folders named like options stay folders: the cone takes them in and their
// files appear, in cone mode and after a file switched to patterns.
TEST_F(IncludeDroppedTest, OptionLikeFolderNamesAreFolders) {
  // Names with a leading dash would be read as options if they reached a git command line
  // unprotected.
  for (const char* f : {"--stdin/s.txt", "-rf/r.txt", "--no-cone/n.txt"}) write_file(repo_ / f, "x\n");
  commit_all(repo_, "odd names");
  ASSERT_TRUE(git::set_sparse_patterns(service_->provider(), repo_, std::vector<std::string>{"Art"}, true));
  ASSERT_FALSE(fs::exists(repo_ / "-rf"));
  const std::vector<std::string> folders{"--stdin", "-rf"};
  const bool both[] = {true, true};
  auto added = include_dropped_paths_in_repo(*service_, folders, both);
  ASSERT_TRUE(added) << added.error().display();
  // Sorted by byte value, where a dash comes before letters: "--stdin", "-rf", "Art".
  EXPECT_EQ(git::read_sparse_state(service_->provider(), repo_),
            (git::SparseState{git::SparseKind::Cone, {"--stdin", "-rf", "Art"}}));
  EXPECT_TRUE(fs::exists(repo_ / "--stdin/s.txt"));
  EXPECT_TRUE(fs::exists(repo_ / "-rf/r.txt"));

  // A file outside the cone, in a folder named like a real sparse-checkout option. The switch to
  // patterns must come from the path being a file, and the folders taken in before must stay.
  const std::vector<std::string> mixed{"--no-cone/n.txt"};
  const bool file[] = {false};
  auto patterned = include_dropped_paths_in_repo(*service_, mixed, file);
  ASSERT_TRUE(patterned) << patterned.error().display();
  EXPECT_EQ(git::read_sparse_state(service_->provider(), repo_).kind, git::SparseKind::Patterns);
  EXPECT_TRUE(fs::exists(repo_ / "--no-cone/n.txt"));
  EXPECT_TRUE(fs::exists(repo_ / "-rf/r.txt"));
  EXPECT_TRUE(fs::exists(repo_ / "Art/a.txt"));
}

// A drop into a project widens each holding repository on its own, in the
// order of their ids; the first refusing repository stops the rest.
TEST(IncludeDroppedInProject, EachRepositoryWidensItsOwnDefinition) {
  TempDir tmp;
  const fs::path root = make_repo(tmp.path() / "project");
  for (const char* f : {"Art/a.txt", "Docs/d.md"}) write_file(root / f, "x\n");
  // Keeps the inner repository, created below, out of the outer one's untracked files.
  write_file(root / ".gitignore", "nested/\n");
  commit_all(root, "root tree");
  const fs::path nested = make_repo(root / "nested");
  for (const char* f : {"A/a.txt", "B/b.txt"}) write_file(nested / f, "x\n");
  commit_all(nested, "nested tree");
  auto root_events = std::make_shared<PublishedEvents>();
  auto nested_events = std::make_shared<PublishedEvents>();
  std::shared_ptr<GitRepoService> own = make_service(root, root_events);
  std::shared_ptr<GitRepoService> inner = make_service(nested, nested_events);
  // The repositories are listed with "nested" first on purpose of order: the id "" sorts before
  // it, so the project's own repository is still handled first.
  ProjectRepositories project{root, new_handles(), {{"nested", inner}, {"", own}}, nullptr};
  for (const auto& [dir, cone] : {std::pair{root, "Art"}, std::pair{nested, "A"}})
    ASSERT_TRUE(git::set_sparse_patterns(own->provider(), dir, std::vector<std::string>{cone}, true));
  // Reads the definition from git through fresh handles, so the checks do not rely on what either
  // service holds in its state.
  const auto cone_of = [](const fs::path& dir) { return git::read_sparse_state(new_handles(), dir).patterns; };

  // Four kinds of path: relative to the project, absolute, outside every repository, and already
  // covered by the nested cone. The outside one is passed over without failing the drop.
  const std::vector<std::string> paths{"nested/B", (root / "Docs").string(), "/elsewhere/x.txt", "nested/A/new"};
  const bool mismatched[] = {true, true};
  auto refused = include_dropped_paths(project, paths, mismatched);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "paths and is_dir must be the same length");

  // The project's own repository comes first and refuses while loading.
  const bool flags[] = {true, true, false, true};
  own->state().loading = true;
  refused = include_dropped_paths(project, paths, flags);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<vcs::vcs_errors::StateNotReady>());
  // The nested cone is still only "A", although "nested/B" was in the drop: the refusal came
  // before its turn.
  EXPECT_EQ(cone_of(nested), std::vector<std::string>{"A"});
  own->state().loading = false;

  root_events->take();
  nested_events->take();
  auto widened = include_dropped_paths(project, paths, flags);
  ASSERT_TRUE(widened) << widened.error().display();
  EXPECT_EQ(cone_of(root), (std::vector<std::string>{"Art", "Docs"}));
  EXPECT_EQ(cone_of(nested), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(fs::exists(root / "Docs/d.md"));
  EXPECT_TRUE(fs::exists(nested / "B/b.txt"));
  // Both repositories were widened, so each has to announce its own sparse change.
  for (const auto& events : {root_events, nested_events}) {
    const auto published = events->take();
    EXPECT_NE(std::find(published.begin(), published.end(), "vcs://state/sparse"), published.end());
  }
}

}  // namespace
}  // namespace tw2::git_service::test
