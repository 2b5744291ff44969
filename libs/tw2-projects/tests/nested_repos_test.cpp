/*
 * Builds a registry of the nested repositories that are present in a real project and checks what
 * it stores, how it maps paths to repositories and what a later rebuild does to existing entries.
 * The fixture's rebuild() passes a callback that collects the ids of repositories that came or
 * went, so a test can tell a real change from a rebuild that found nothing new. Entries are shared
 * handles: one taken before a rebuild remains usable and shows through its absent flag that the
 * repository has gone.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "nested_fixture.hpp"
#include "service_fixture.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/projects/nested_repos.hpp"

namespace tw2::projects {
namespace {

using namespace tw2::git_service::test;  // NOLINT: the shared git fixtures
using Strings = std::vector<std::string>;

// `changed` grows over successive rebuilds, so a test that wants the news of one rebuild must
// clear it first. The root service is built from the project's folder and has to be declared after
// it.
struct NestedReposTest : ::testing::Test {
  TempDir tmp;
  git::test::NestedProject project = git::test::make_nested_project(tmp.path());
  git_service::GitRepoService root{project.work, git::test::new_handles()};
  NestedRepoRegistry registry;
  Strings changed;
  std::expected<void, vcs::VcsError> rebuild() {
    return registry.rebuild(root, nullptr, [this](const std::string& id) { changed.push_back(id); });
  }
};

TEST_F(NestedReposTest, DownloadedSubmodulesAreRegisteredAndHoldTheirPaths) {
  rebuild();
  EXPECT_EQ(changed, (Strings{"libs/mid", "libs/mid/deps/leaf"}));
  ASSERT_NE(registry.get("libs/mid"), nullptr);
  EXPECT_EQ(registry.get("libs/mid")->workdir, fs::canonical(project.mid()));
  struct Case {
    std::string path, repo, rest;
  } cases[] = {{"libs/mid/deps/leaf/leaf.txt", "libs/mid/deps/leaf", "leaf.txt"},
               {"libs/mid/mid.txt", "libs/mid", "mid.txt"},
               {"libs/mid/deps/leaf", "libs/mid", "deps/leaf"},
               {"libs/mid", "", "libs/mid"},
               {"libs/midx/a", "", "libs/midx/a"},
               {"", "", ""}};
  for (const auto& c : cases) {
    auto held = registry.find_repo_holding_path(c.path);
    ASSERT_TRUE(held) << c.path;
    EXPECT_EQ(*held, std::pair(c.repo, c.rest)) << c.path;
  }
  // Absolute paths, steps upwards and "." components are refused instead of being normalised.
  for (const char* bad : {"/etc/passwd", "../x", "a/./b"})
    EXPECT_EQ(registry.find_repo_holding_path(bad).error().display(), std::string("Invalid project path: ") + bad);
  ASSERT_TRUE(registry.resolve_present(project.work, "libs/mid/deps/leaf"));
  // The message names just the last path component: "art/textures" becomes "textures".
  EXPECT_EQ(registry.resolve_present(project.work, "art/textures").error().display(), "textures is not downloaded");
}

// A project folder reached through a link: the registry compares resolved
// folders, while each service works under the root's own folder.
TEST_F(NestedReposTest, ServicesWorkUnderTheRootFolderAsGivenThroughALink) {
  const fs::path link = tmp.path() / "link";
  fs::create_directory_symlink(project.work, link);
  git_service::GitRepoService linked{link, git::test::new_handles()};
  std::map<std::string, fs::path> opened;
  // Records the folder the registry asks to open and builds the service on the linked root's
  // provider.
  auto open = [&](const std::string& id, const fs::path& workdir, std::shared_ptr<std::atomic<bool>>) {
    opened[id] = workdir;
    return std::make_shared<git_service::GitRepoService>(workdir, linked.provider());
  };
  ASSERT_TRUE(registry.rebuild(linked, open, nullptr));
  EXPECT_EQ(opened, (std::map<std::string, fs::path>{{"libs/mid", link / "libs" / "mid"},
                                                     {"libs/mid/deps/leaf", link / "libs" / "mid" / "deps" / "leaf"}}));
  EXPECT_EQ(registry.get("libs/mid")->service->root(), link / "libs" / "mid");
  EXPECT_EQ(registry.get("libs/mid")->workdir, fs::canonical(project.mid()));
  opened.clear();
  // Entries are matched by their resolved folders, so a second rebuild through the same link
  // recognises both and opens nothing.
  ASSERT_TRUE(registry.rebuild(linked, open, nullptr));
  EXPECT_TRUE(opened.empty()) << "nothing moved";
}

// An absent, empty or "." branch gives no candidate. In .gitmodules "." means the superproject's
// current branch name, so it does not name a fixed remote branch.
TEST(DefaultBranchCandidates, FollowTheDeclaredBranch) {
  const std::pair<std::optional<std::string>, Strings> cases[] = {
      {std::nullopt, {}}, {"", {}}, {".", {}}, {"develop", {"refs/remotes/origin/develop"}}};
  for (const auto& [branch, want] : cases) EXPECT_EQ(git::default_branch_candidates(branch), want) << branch.value_or("none");
}

TEST_F(NestedReposTest, EveryRebuildRenewsTheDefaultBranchCandidatesOfWhatStays) {
  // The file in the working folder is edited without a commit, and the rebuild reads it from
  // there. Only mid's entry names a branch, so the leaf gets no candidates.
  git_ok(project.work, {"config", "-f", ".gitmodules", "submodule.libs/mid.branch", "develop"});
  rebuild();
  auto mid = registry.get("libs/mid");
  ASSERT_NE(mid, nullptr);
  EXPECT_EQ(mid->service->state().upstream_candidates(), Strings{"refs/remotes/origin/develop"});
  EXPECT_EQ(registry.get("libs/mid/deps/leaf")->service->state().upstream_candidates(), Strings{});
  git_ok(project.work, {"config", "-f", ".gitmodules", "submodule.libs/mid.branch", "."});
  rebuild();
  // The handle is the same object as before, so the candidates below were replaced in place on a
  // service that others may already hold.
  EXPECT_EQ(registry.get("libs/mid"), mid) << "the repository stayed";
  EXPECT_EQ(mid->service->state().upstream_candidates(), Strings{});
}

TEST_F(NestedReposTest, ARemovedRepositoryIsTakenOutAndEarlierHandlesSeeItGone) {
  rebuild();
  changed.clear();
  // The entry is kept from before the removal, because afterwards the registry no longer hands it
  // out and its absent flag could not be read.
  auto leaf = registry.get("libs/mid/deps/leaf");
  auto service = leaf->service;
  rebuild();  // nothing moved: the same entries, no news
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(registry.get("libs/mid/deps/leaf")->service, service);

  fs::remove_all(project.leaf());
  rebuild();
  EXPECT_EQ(changed, Strings{"libs/mid/deps/leaf"});
  EXPECT_EQ(registry.get("libs/mid/deps/leaf"), nullptr);
  EXPECT_TRUE(leaf->absent.load());
  EXPECT_EQ(registry.resolve_present(project.work, "libs/mid/deps/leaf").error().display(), "leaf is not downloaded");
}

// A ".gitmodules" git cannot read, at the top or further down, fails the
// rebuild; what was registered stays registered and present.
TEST_F(NestedReposTest, AnUnreadableGitmodulesFailsTheRebuildAndKeepsTheRegistry) {
  ASSERT_TRUE(rebuild());
  for (const fs::path& folder : {project.work, project.mid()}) {
    SCOPED_TRACE(folder.string());
    const std::string before = read_file(folder / ".gitmodules");
    // The section header lacks its closing bracket, which git reports as a bad config line.
    write_file(folder / ".gitmodules", "[submodule \"a\"\n path = a\n");
    changed.clear();
    auto rebuilt = rebuild();
    ASSERT_FALSE(rebuilt);
    EXPECT_NE(rebuilt.error().display().find("bad config line"), std::string::npos) << rebuilt.error().display();
    EXPECT_TRUE(changed.empty());
    for (const char* id : {"libs/mid", "libs/mid/deps/leaf"}) {
      auto repo = registry.get(id);
      ASSERT_NE(repo, nullptr) << id;
      EXPECT_FALSE(repo->absent.load()) << id;
      EXPECT_TRUE(registry.resolve_present(project.work, id)) << id;
    }
    // Restored before the loop moves on. Otherwise the second round would still fail on the
    // top-level file and never test the one inside mid.
    write_file(folder / ".gitmodules", before);
    EXPECT_TRUE(rebuild());
  }
}

TEST_F(NestedReposTest, ConcurrentRebuildsLeaveOneConsistentRegistry) {
  std::vector<std::thread> threads;
  // Ten threads rebuild the same registry. All are joined before it is read, and the result must
  // hold each repository once, parent first.
  for (int i = 0; i < 10; ++i) threads.emplace_back([this] { registry.rebuild(root, nullptr, nullptr); });
  for (auto& t : threads) t.join();
  Strings ids;
  for (const auto& r : registry.all()) ids.push_back(r->id);
  EXPECT_EQ(ids, (Strings{"libs/mid", "libs/mid/deps/leaf"}));
}

}  // namespace
}  // namespace tw2::projects
