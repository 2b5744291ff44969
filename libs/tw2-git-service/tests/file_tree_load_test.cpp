/*
 * Builds real repositories in a temporary folder, loads their file tree into the service state and
 * looks nodes up by path. The tree is loaded either directly with load_repository_file_tree, whose
 * bool says whether the stored tree changed, or through reload_state_after_head_change, which also
 * publishes events. The first test follows one service through a first load, an unchanged load and
 * a followed branch, so its steps depend on their order. The second covers a repository without
 * commits, a sparse checkout and a revision that does not exist.
 */
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "tw2/git_service/file_tree_load.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service::test {
namespace {

TEST(FileTreeLoad, BuildsTheShownRevisionWithSubmoduleRows) {
  TempDir tmp;
  const fs::path lib = make_repo(tmp.path() / "lib");
  const fs::path repo = make_repo(tmp.path() / "repo");
  write_file(repo / "art" / "deep" / "a.png", "12345");
  fs::create_symlink("README.md", repo / "link");
  git_ok(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", "file://" + lib.string(), "libs/lib"});
  commit_all(repo, "tree");
  const std::string lib_head = git_line(lib, {"rev-parse", "HEAD"});
  auto events = std::make_shared<PublishedEvents>();
  auto service = make_service(repo, events);

  auto loaded = load_repository_file_tree(*service, vcs::CancellationToken());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_TRUE(*loaded);
  // Kept to show further down that loading an unchanged tree does not raise the version.
  const auto version = service->state().tree.version();
  auto tree = service->state().tree.read();
  ASSERT_TRUE(tree);
  const TreeNode* png = arena_tree_lookup_path(*tree, "art/deep/a.png");
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(png->size, 5u);
  EXPECT_EQ(png->blob_id, git_line(repo, {"rev-parse", "HEAD:art/deep/a.png"}));
  // The key joins blob id and path, so it changes when the content changes and differs between two
  // paths that hold the same blob.
  EXPECT_EQ(png->thumbnail_key, "ver:" + *png->blob_id + "|art/deep/a.png");
  EXPECT_EQ(arena_tree_lookup_path(*tree, "art/deep")->kind, git::TreeNodeKind::Directory);
  EXPECT_EQ(arena_tree_lookup_path(*tree, "link")->kind, git::TreeNodeKind::Symlink);
  EXPECT_FALSE(arena_tree_lookup_path(*tree, "link")->thumbnail_key);
  const TreeNode* sub = arena_tree_lookup_path(*tree, "libs/lib");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->kind, git::TreeNodeKind::Submodule);
  // A submodule has no blob in the outer repository; its row carries the recorded commit of the
  // submodule in blob_id instead.
  EXPECT_EQ(sub->blob_id, lib_head);
  ASSERT_TRUE(sub->submodule);
  EXPECT_EQ(sub->submodule->recorded, lib_head);
  EXPECT_TRUE(sub->submodule->initialized);
  EXPECT_EQ(sub->submodule->branch, "main");

  // Unchanged: not stored again, nobody woken.
  loaded = load_repository_file_tree(*service, vcs::CancellationToken());
  // Two layers are checked: the outer result says the load succeeded, the inner bool that nothing
  // new was stored.
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_EQ(service->state().tree.version(), version);

  // A followed branch shows no sizes; the reload publishes the tree slice.
  git_ok(repo, {"branch", "other"});
  service->state().set_followed_branch("other");
  ASSERT_TRUE(reload_state_after_head_change(*service, {SliceKind::Tree}));
  EXPECT_EQ(events->take(), (std::vector<std::string>{"vcs://state/tree"}));
  tree = service->state().tree.read();
  for (const TreeNode& n : tree->nodes) EXPECT_FALSE(n.size) << n.path;
}

TEST(FileTreeLoad, UnbornSparseAndFailingRevisions) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "u");
  git_ok(tmp.path() / "u", {"init", "-q", "-b", "main"});
  auto unborn = make_service(tmp.path() / "u");
  auto loaded = load_repository_file_tree(*unborn, vcs::CancellationToken());
  ASSERT_TRUE(loaded) << loaded.error().display();
  // The first load counts as a change even with no commit to list; the stored tree then holds the
  // root node alone.
  EXPECT_TRUE(*loaded);
  EXPECT_EQ(unborn->state().tree.read()->nodes.size(), 1u);

  const fs::path repo = make_repo(tmp.path() / "repo");
  write_file(repo / "art" / "a.png", "a");
  write_file(repo / "code" / "b.txt", "b");
  commit_all(repo, "folders");
  // Leaves "code" out of the working folder while the commit still contains it, so its rows must
  // appear in the tree, marked as sparse.
  git_ok(repo, {"sparse-checkout", "set", "--cone", "art"});
  auto service = make_service(repo);
  ASSERT_TRUE(reload_state_after_head_change(*service, {SliceKind::Sparse, SliceKind::Tree}));
  auto tree = service->state().tree.read();
  EXPECT_TRUE(arena_tree_lookup_path(*tree, "code")->is_sparse);
  EXPECT_TRUE(arena_tree_lookup_path(*tree, "code/b.txt")->is_sparse);
  EXPECT_FALSE(arena_tree_lookup_path(*tree, "art/a.png")->is_sparse);
  // Node 0 is the root: "art" is checked out and "code" is not, which makes it partial.
  EXPECT_TRUE(tree->nodes[0].is_partial);

  service->state().set_followed_branch("no-such-branch");
  auto failed = load_repository_file_tree(*service, vcs::CancellationToken());
  ASSERT_FALSE(failed);
  // The failure has to arrive as git's own failed command with a classification, not as an empty
  // tree.
  const auto* command = failed.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(command, nullptr);
  EXPECT_NE(command->classification, nullptr);
}

}  // namespace
}  // namespace tw2::git_service::test
