/*
 * Checks which service a project id leads to and how a parent's view of a nested repository is
 * kept current. The first test needs no repository on disk: it covers the refusal for Vossel
 * projects, the search for an owner by path components, and which state slices count as loaded.
 * The second builds real nested repositories and refreshes the parent's node in steps that depend
 * on each other, because each step starts from the tree the previous one stored.
 */
#include <gtest/gtest.h>

#include "nested_fixture.hpp"
#include "service_fixture.hpp"
#include "tw2/git_service/backend.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service::test {
namespace {

TEST(BackendSelection, VosselProjectsAreRefusedAndOwnersFoundByComponents) {
  EXPECT_EQ(require_git_backend(VosselProjectHandle{}).error(), "operation not yet supported on Vossel projects");
  auto service = std::make_shared<GitRepoService>("/nowhere", new_handles());
  EXPECT_EQ(*require_git_backend(service), service);

  std::map<std::string, std::shared_ptr<GitRepoService>, std::less<>> entries{{"", service}, {"a", service},
                                                                              {"a/b", service}};
  // The id's own entry does not count as its owner: "a/b" gives "a". Matching goes by whole
  // components, so "ab/c" falls to the root "" and not to "a", and a doubled slash is read as one.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/c", "a/b"}, {"a/b", "a"}, {"a", ""}, {"ab/c", ""}, {"a//b/x", "a/b"}};
  for (const auto& [id, owner] : cases) EXPECT_EQ(find_owning_repository(entries, id), owner) << id;

  GitRepoState state("/nowhere");
  const SliceKind kinds[] = {SliceKind::History, SliceKind::Tree, SliceKind::Changes};
  EXPECT_TRUE(loaded_slices(state, kinds).empty());
  // An empty value still counts as loaded once it has been stored; the tree, which nothing stored,
  // does not.
  state.timeline.update_if_changed({});
  state.changes.update_if_changed({});
  EXPECT_EQ(loaded_slices(state, kinds), (std::vector<SliceKind>{SliceKind::History, SliceKind::Changes}));
  EXPECT_FALSE(slice_is_loaded(state, SliceKind::Tree));
}

TEST(SubmoduleParentRefresh, TheOwnersNodeFollowsTheNestedRepository) {
  TempDir tmp;
  const git::test::NestedProject nested = git::test::make_nested_project(tmp.path());
  auto root = std::make_shared<GitRepoService>(nested.work, new_handles());
  GitProjectContext project{root, {}};
  project.registry.insert("", root);

  // The root project has no parent above it, so the result is the default one.
  EXPECT_EQ(refresh_submodule_parent(project, "", true), SubmoduleParentRefresh{});
  // The root's tree holds libs/mid as a Submodule node; its changes were never loaded.
  ASSERT_TRUE(reload_state_after_head_change(*root, {SliceKind::Tree}));
  {
    const auto loaded = tree(root->state());
    const TreeNode* mid_node = arena_tree_lookup_path(*loaded, "libs/mid");
    ASSERT_NE(mid_node, nullptr);
    ASSERT_EQ(mid_node->kind, git::TreeNodeKind::Submodule);
    ASSERT_TRUE(mid_node->submodule);
  }
  // The changes are asked for but were not loaded for the root, which the result reports as
  // skipped.
  auto refreshed = refresh_submodule_parent(project, "libs/mid", true);
  EXPECT_EQ(refreshed.owner, "");
  EXPECT_TRUE(refreshed.changes_skipped);
  EXPECT_FALSE(refreshed.info_changed);  // the record is already current
  const auto version = root->state().tree.version();

  // A commit in the nested repository, checked out detached: its files now
  // name another HEAD.
  write_file(nested.mid() / "new.txt", "n");
  commit_all(nested.mid(), "inside mid");
  // HEAD now holds a commit id instead of a branch name, so the record in the parent's tree is out
  // of date.
  git_ok(nested.mid(), {"checkout", "-q", "--detach"});
  refreshed = refresh_submodule_parent(project, "libs/mid", false);
  EXPECT_TRUE(refreshed.info_changed);
  EXPECT_FALSE(refreshed.changes_skipped);
  EXPECT_GT(root->state().tree.version(), version);
  const auto stored = tree(root->state());
  ASSERT_TRUE(stored);
  const TreeNode* node = arena_tree_lookup_path(*stored, "libs/mid");
  ASSERT_TRUE(node && node->submodule);
  EXPECT_EQ(node->submodule->head, git_line(nested.mid(), {"rev-parse", "HEAD"}));
  // The refresh above stored the new record, so a repeat finds nothing to change.
  EXPECT_FALSE(refresh_submodule_parent(project, "libs/mid", false).info_changed);

  // A registered nested repository owns what lies below it.
  auto mid = std::make_shared<GitRepoService>(nested.mid(), new_handles());
  project.registry.insert("libs/mid", mid);
  EXPECT_EQ(refresh_submodule_parent(project, "libs/mid/deps/leaf", false).owner, "libs/mid");

  // No owner at all is nullopt, which differs from the "" that names the root repository.
  GitProjectContext vossel{VosselProjectHandle{}, {}};
  EXPECT_EQ(refresh_submodule_parent(vossel, "libs/mid", true).owner, std::nullopt);
}

}  // namespace
}  // namespace tw2::git_service::test
