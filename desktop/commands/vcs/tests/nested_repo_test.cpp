/*
 * Runs the commands and the project service on a project whose root holds the submodule libs/mid,
 * which itself holds deps/leaf. Callers name files relative to the project, git works relative to
 * each repository, and replies and errors are checked for the way back. A registry built from the
 * submodules maps ids to services, and hooks on those services pass a change up to the parents in
 * background tasks. Tests that count events or read refreshed state therefore wait for those
 * tasks, note the event index, act and wait again.
 */
#include "nested_fixture.hpp"
#include "vcs_fixture.hpp"

#include <mutex>
#include <set>

#include "tw2/git_service/actions/commit.hpp"

namespace tw2::commands::vcs::test {
namespace {

// The thumbnail tests pass this id through parse_project_id, so it has to keep a form that
// function accepts.
constexpr const char* kNestedProject = "22222222-3333-4444-8555-666666666666";

// Opens the nested project beside those of the base fixture, in a subfolder of the same temporary
// folder. Tests can so compare it with kGitProject, which has no submodules.
class NestedRepoTest : public VcsCommandTest {
 protected:
  NestedRepoTest() : nested(make_nested_project(clones.tmp.path() / "nested")) {
    open(kNestedProject, ProjectKind::Git, nested.work);
  }
  // Takes the arguments by value and adds the project id, so a call site lists only what is
  // particular to its command.
  json args(json extra) {
    extra["projectId"] = kNestedProject;
    return extra;
  }
  NestedProject nested;
};

// Asking for the ids builds the registry if need be. A project with no submodules, one of another
// kind and a closed one all give an empty list, not an error.
TEST_F(NestedRepoTest, NestedRepositoryIdsComeFromTheRootsSubmodules) {
  using Ids = std::vector<std::string>;
  EXPECT_EQ(env->projects->nested_repo_ids(kNestedProject), (Ids{"libs/mid", "libs/mid/deps/leaf"}));
  EXPECT_EQ(env->projects->nested_repo_ids(kGitProject), Ids{}) << "no .gitmodules: no nested repositories";
  EXPECT_EQ(env->projects->nested_repo_ids(kVosselProject), Ids{});
  EXPECT_EQ(env->projects->nested_repo_ids(kClosedProject), Ids{});
  // The ids name the same services the commands resolve.
  auto by_id = env->projects->resolve_project_repo(kNestedProject, "libs/mid");
  ASSERT_TRUE(by_id.has_value());
  auto all = env->projects->all_repos(kNestedProject);
  ASSERT_TRUE(all.has_value());
  // The root and its two nested repositories. The root comes first, which is why index 1 below is
  // libs/mid.
  ASSERT_EQ(all->size(), 3u);
  // Compares the service pointers and not just the ids: a second service for the same folder would
  // have a state of its own that the commands never see.
  EXPECT_EQ((*all)[1].git, by_id->git);
}

TEST_F(NestedRepoTest, SubmoduleRefreshBuildsTheRegistry) {
  using Ids = std::vector<std::string>;
  // Reads what is registered without building anything, unlike nested_repo_ids. That is what lets
  // the test see the empty registry before the refresh.
  auto ids = [&] {
    Ids out;
    for (const auto& repo : env->projects->list_registered_repos(kNestedProject)) out.push_back(repo->id);
    return out;
  };
  EXPECT_EQ(ids(), Ids{}) << "not built before first use";
  auto root = env->projects->resolve_project_repo(kNestedProject, std::nullopt);
  ASSERT_TRUE(root.has_value());
  env->projects->refresh_project_submodule_repos(*root);
  EXPECT_EQ(ids(), (Ids{"libs/mid", "libs/mid/deps/leaf"}));
}

TEST_F(NestedRepoTest, CommitInANestedRepositoryReportsProjectRelativePaths) {
  write_file(nested.mid() / "mid.txt", "changed\n");
  // The paths are relative to the project, so libs/mid/mid.txt has to reach git as mid.txt.
  // gone.txt does not exist: it is left out of the commit and reported under its project path, and
  // the rest is still committed.
  auto reply = h.ok("commit", args({{"message", "mid change"}, {"repo", "libs/mid"},
                                    {"selection", {{"mode", "paths"}, {"paths", {"libs/mid/mid.txt", "libs/mid/gone.txt"}}}}}));
  EXPECT_EQ(reply, json({{"leftOut", {"libs/mid/gone.txt"}}}));
  EXPECT_EQ(git_line(nested.mid(), {"log", "-1", "--format=%s"}), "mid change");
  bool titled = false;
  for (const auto& e : h.events())
    if (e.name == "op:started") titled = e.payload.dump().find("mid: Commit") != std::string::npos;
  EXPECT_TRUE(titled) << "the title names the nested repository";
  // A path outside the chosen repository is refused by name. The message uses the repository's
  // folder name, mid, and not its id libs/mid.
  EXPECT_EQ(h.error("commit", args({{"message", "m"}, {"repo", "libs/mid"},
                                    {"selection", {{"mode", "paths"}, {"paths", {"art/a.txt"}}}}})),
            "art/a.txt is not inside mid");
}

TEST_F(NestedRepoTest, FileContentsAndRevisionsOfNestedFiles) {
  write_file(nested.mid() / "mid.txt", "working copy\n");
  // No repository is given here; the path alone leads to the nested one.
  EXPECT_EQ(h.ok("get_working_copy_file", args({{"path", "libs/mid/mid.txt"}}))["content"], "working copy\n");
  // The newline is put back because the command returns the file's whole content, while git_line
  // gives the text without its last line end.
  auto committed = git_line(nested.mid(), {"show", "HEAD:mid.txt"}) + "\n";
  EXPECT_EQ(h.ok("get_file_at_rev", args({{"rev", "HEAD"}, {"path", "libs/mid/mid.txt"}}))["content"], committed);
  // The path inside a "rev:path" expression is translated too: HEAD:libs/mid/mid.txt becomes
  // HEAD:mid.txt in libs/mid.
  EXPECT_EQ(h.ok("resolve_ref", args({{"rev", "HEAD:libs/mid/mid.txt"}, {"repo", "libs/mid"}})),
            git_line(nested.mid(), {"rev-parse", "HEAD:mid.txt"}));
  EXPECT_EQ(h.error("resolve_ref", args({{"rev", "HEAD:art/a.txt"}, {"repo", "libs/mid"}})), "art/a.txt is not inside mid");
}

TEST_F(NestedRepoTest, StashConflictsComeBackProjectRelative) {
  write_file(nested.mid() / "mid.txt", "stashed\n");
  h.ok("stash_save", args({{"repo", "libs/mid"}, {"message", "s"}}));
  // The clashing text has to be committed. Over an uncommitted edit git would refuse the pop
  // outright, and there would be no merge to conflict.
  write_file(nested.mid() / "mid.txt", "committed instead\n");
  commit_all(nested.mid(), "clash");
  // A pop that ends in conflicts is a successful reply with a filled `conflict` object, so it is
  // called through h.ok.
  auto reply = h.ok("stash_pop", args({{"repo", "libs/mid"}, {"index", 0}}));
  ASSERT_TRUE(reply["conflict"].is_object()) << reply.dump();
  EXPECT_EQ(reply["conflict"]["paths"], json({"libs/mid/mid.txt"}));
  EXPECT_EQ(reply["conflict"]["branch"], "main");
  EXPECT_EQ(h.ok("stash_list", args({{"repo", "libs/mid"}})).size(), 1u) << "a pop with conflicts keeps the stash";
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

TEST_F(NestedRepoTest, APushRecordingAnUnpushedSubmoduleCommitNamesItProjectRelative) {
  write_file(nested.leaf() / "leaf.txt", "local only\n");
  commit_all(nested.leaf(), "leaf change");
  // Staging a submodule's folder records the commit it has checked out. The next commit of
  // libs/mid then points at a leaf commit that its server does not have.
  git_ok(nested.mid(), {"add", "deps/leaf"});
  git_ok(nested.mid(), {"commit", "-q", "-m", "record leaf"});
  auto error = h.error("push", args({{"repo", "libs/mid"}}));
  auto parsed = json::parse(error, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << error;
  // Inside libs/mid the submodule is called deps/leaf. The message has to put the project's part
  // of the path in front.
  EXPECT_EQ(parsed["message"], "libs/mid/deps/leaf has commits that are not on the server yet. Push it first.");
  // The metadata value is a string that itself holds JSON, so the path is looked for as text,
  // quotes included.
  EXPECT_NE(parsed["metadata"]["submodules"].get<std::string>().find("\"path\":\"libs/mid/deps/leaf\""),
            std::string::npos);
  bool titled = false;
  for (const auto& e : h.events())
    if (e.name == "op:started") titled = e.payload.dump().find("mid: Push") != std::string::npos;
  EXPECT_TRUE(titled);
}

}  // namespace
}  // namespace tw2::commands::vcs::test

namespace tw2::commands::vcs::test {
namespace {

TEST_F(NestedRepoTest, AWriteThatTakesASubmoduleAwayUpdatesTheRegistryAndTellsTheWindows) {
  using Ids = std::vector<std::string>;
  ASSERT_EQ(env->projects->nested_repo_ids(kNestedProject), (Ids{"libs/mid", "libs/mid/deps/leaf"}));
  auto root = env->projects->resolve_project_repo(kNestedProject, std::nullopt);
  ASSERT_TRUE(root.has_value());
  // The registry's own reconciliations, set off by building it, have ended:
  // only the write's call below may see the leaf go.
  env->projects->wait_for_background_tasks(kNestedProject);
  // The leaf goes off disk as a disconnect leaves it.
  git_ok(nested.mid(), {"submodule", "deinit", "-f", "--", "deps/leaf"});
  // Taken after the wait above, so events from building the registry stay below this index and
  // cannot satisfy the loop.
  const std::size_t before = h.events().size();
  env->projects->reconcile_submodules_after_write(*root);
  EXPECT_EQ(env->projects->nested_repo_ids(kNestedProject), Ids{"libs/mid"});
  bool told = false;
  const auto events = h.events();
  for (std::size_t i = before; i < events.size(); ++i)
    if (events[i].name == "vcs://state/repo_info" && events[i].payload.value("repo", "") == "libs/mid/deps/leaf")
      told = true;
  EXPECT_TRUE(told) << "the taken-out repository's information is announced";
  // The id must stop resolving as well as leave the list, or a command could still reach a
  // repository that is no longer there.
  EXPECT_FALSE(env->projects->resolve_project_repo(kNestedProject, "libs/mid/deps/leaf").has_value());
}

}  // namespace
}  // namespace tw2::commands::vcs::test

#include "tw2/git_service/action_helpers.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/git_service/tree_stats.hpp"

namespace tw2::commands::vcs::test {
namespace {

using git_service::SliceKind;

// The states of a project's repositories follow each other through the
// hooks of its nested repositories, as the watcher's refreshes set them off.
class NestedHookTest : public NestedRepoTest {
 protected:
  // Records a failure and returns null when the repository does not resolve. The tests assert the
  // pointer before using it.
  std::shared_ptr<git_service::GitRepoService> service_of(const std::string& repo) {
    auto handle = env->projects->resolve_project_repo(kNestedProject, repo);
    EXPECT_TRUE(handle.has_value()) << repo;
    return handle ? handle->git : nullptr;
  }
  // Loads the listed slices as a refresh would, which sets off the service's hooks. The work they
  // start may still be running on return, so settle() has to follow before results are read.
  void reload(git_service::GitRepoService& service) {
    ASSERT_TRUE(git_service::reload_state_after_head_change(
        service, {SliceKind::History, SliceKind::Changes, SliceKind::Branches, SliceKind::RepoInfo}));
  }
  // Every state event of `repo` sent from index `from` on.
  std::vector<std::string> events_of(const std::string& repo, std::size_t from) {
    std::vector<std::string> out;
    const auto events = h.events();
    // The root's events carry an empty `repo`. The default "-" keeps events without that field
    // from being taken for the root's when the caller passes "".
    for (std::size_t i = from; i < events.size(); ++i)
      if (events[i].payload.is_object() && events[i].payload.value("repo", "-") == repo &&
          events[i].name.starts_with("vcs://state/"))
        out.push_back(events[i].name);
    return out;
  }
  static bool holds(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  // Waits for the project's background tasks. Without it, a check after a reload would race with
  // the refresh of the parents.
  void settle() { env->projects->wait_for_background_tasks(kNestedProject); }
};

TEST_F(NestedHookTest, ANestedHistoryMoveRefreshesItsParentsSubmoduleEntry) {
  auto mid = service_of("libs/mid");
  auto leaf = service_of("libs/mid/deps/leaf");
  ASSERT_TRUE(mid && leaf);
  // Both repositories are loaded before anything moves, so the later checks compare against a
  // settled state and `from` leaves these first events out.
  reload(*mid);
  reload(*leaf);
  settle();
  auto entry_in_mid = [&]() -> std::optional<git_service::TreeNode> {
    auto changes = git_service::read_state_slice_clone(*mid);
    if (!changes) return std::nullopt;
    const auto* node = git_service::arena_tree_lookup_path(changes->tree, "deps/leaf");
    // Returns a copy of the node, because the pointer leads into `changes`, which ends with this
    // lambda.
    return node ? std::optional(*node) : std::nullopt;
  };
  ASSERT_FALSE(entry_in_mid()) << "the leaf sits on its recorded commit";

  write_file(nested.leaf() / "leaf.txt", "moved on\n");
  commit_all(nested.leaf(), "leaf moves");
  const std::size_t from = h.events().size();
  // Only the leaf is reloaded. Whatever changes in libs/mid and the root after this comes through
  // the hooks.
  reload(*leaf);  // what the watcher does after the leaf's history moved
  settle();
  EXPECT_TRUE(holds(events_of("libs/mid/deps/leaf", from), "vcs://state/history"));
  const auto entry = entry_in_mid();
  ASSERT_TRUE(entry) << "the parent's changes now hold the moved submodule";
  EXPECT_EQ(entry->kind, git::TreeNodeKind::Submodule);
  EXPECT_TRUE(holds(events_of("libs/mid", from), "vcs://state/tree")) << "the parent's tree is announced";
  // And on up: the root's view of libs/mid, whose submodule moved.
  auto root = env->projects->resolve_project_repo(kNestedProject, std::nullopt);
  ASSERT_TRUE(root.has_value());
  auto root_changes = git_service::read_state_slice_clone(*root->git);
  ASSERT_TRUE(root_changes);
  // The root was not reloaded by the test either, so this entry shows that the refresh went up two
  // levels, from the leaf to libs/mid and on to the root.
  const auto* mid_entry = git_service::arena_tree_lookup_path(root_changes->tree, "libs/mid");
  ASSERT_NE(mid_entry, nullptr);
  EXPECT_EQ(mid_entry->kind, git::TreeNodeKind::Submodule);
  EXPECT_TRUE(holds(events_of("", from), "vcs://state/tree"));
}

TEST_F(NestedHookTest, AGitmodulesChangeInANestedRepositoryRebuildsTheRegistry) {
  using Ids = std::vector<std::string>;
  auto mid = service_of("libs/mid");
  ASSERT_TRUE(mid);
  reload(*mid);
  settle();
  ASSERT_EQ(env->projects->nested_repo_ids(kNestedProject), (Ids{"libs/mid", "libs/mid/deps/leaf"}));

  // Changes .gitmodules and clones the new submodule with plain git, so no command is there to
  // report it to the registry.
  git_ok(nested.mid(), {"submodule", "add", "-q", "../leaf.git", "deps/extra"});
  const std::size_t from = h.events().size();
  reload(*mid);  // no command wrote: only the hook can tell the registry
  settle();
  // deps/extra stands before deps/leaf although it was added later: the list follows the paths and
  // not the order of adding.
  EXPECT_EQ(env->projects->nested_repo_ids(kNestedProject),
            (Ids{"libs/mid", "libs/mid/deps/extra", "libs/mid/deps/leaf"}));
  EXPECT_TRUE(holds(events_of("libs/mid/deps/extra", from), "vcs://state/repo_info"));
  auto extra = env->projects->resolve_project_repo(kNestedProject, "libs/mid/deps/extra");
  ASSERT_TRUE(extra.has_value());
  // The expected path is made canonical because a temporary folder can lie behind a symbolic link,
  // and the two spellings would then differ.
  EXPECT_EQ(extra->git->root(), fs::canonical(nested.mid() / "deps" / "extra"));
}

TEST_F(NestedHookTest, AHookNeverKeepsItsServiceAlive) {
  // The temporary shared pointer ends with this statement, so the test itself does not keep the
  // service alive.
  std::weak_ptr<git_service::GitRepoService> weak = service_of("libs/mid/deps/leaf");
  {
    // The strong pointer is confined to this block. If it lived on, the final check could not pass
    // whatever the hooks did.
    auto leaf = weak.lock();
    ASSERT_TRUE(leaf);
    reload(*leaf);
    // A tree change schedules the tree job, which holds the service weakly too.
    const SliceKind tree[] = {SliceKind::Tree};
    leaf->state().notify_listener(tree);
  }
  settle();
  ASSERT_FALSE(weak.expired()) << "the registry holds it";
  git_ok(nested.mid(), {"submodule", "deinit", "-q", "-f", "--", "deps/leaf"});
  auto root = env->projects->resolve_project_repo(kNestedProject, std::nullopt);
  ASSERT_TRUE(root.has_value());
  env->projects->reconcile_submodules_after_write(*root);
  // A running task may hold the service for a moment through a locked weak pointer, so the tasks
  // must end before the pointer is tested.
  settle();
  EXPECT_TRUE(weak.expired()) << "taken out of the registry, nothing keeps it";
}

TEST_F(NestedHookTest, ALoadedTreeGetsItsFileStatisticsOnce) {
  auto leaf = service_of("libs/mid/deps/leaf");
  ASSERT_TRUE(leaf);
  // Noted before the load, so the announcement of the loaded tree is counted along with the later
  // one for its statistics.
  const std::size_t from = h.events().size();
  ASSERT_TRUE(git_service::reload_state_after_head_change(*leaf, {SliceKind::Tree}));
  settle();
  EXPECT_TRUE(git_service::try_peek_state_slot(*leaf)) << "every file of the tree has its size and time";
  auto tree = leaf->state().tree.read();
  ASSERT_TRUE(tree);
  const auto* file = git_service::arena_tree_lookup_path(*tree, "leaf.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size, fs::file_size(nested.leaf() / "leaf.txt"));
  const auto tree_events = [&] {
    const auto names = events_of("libs/mid/deps/leaf", from);
    return std::count(names.begin(), names.end(), "vcs://state/tree");
  };
  EXPECT_EQ(tree_events(), 2) << "the loaded tree, then its statistics";
  const SliceKind tree_slice[] = {SliceKind::Tree};
  leaf->state().notify_listener(tree_slice);
  settle();
  // The notification adds one event, from two to three. A fourth would mean that the statistics
  // job announced a tree it had not changed, and since an announcement schedules that job, it
  // could go on without end.
  EXPECT_EQ(tree_events(), 3) << "the hook announces it; the statistics, already there, do not change";
  EXPECT_TRUE(git_service::try_peek_state_slot(*leaf));
}

// The root repository's tree gets its statistics too.
TEST_F(NestedHookTest, TheRootsLoadedTreeGetsItsFileStatistics) {
  auto root = env->projects->resolve_project_repo(kNestedProject, std::nullopt);
  ASSERT_TRUE(root.has_value() && root->git);
  const std::size_t from = h.events().size();
  // The reload names the tree slice alone, so the two events expected below come from that load
  // and from the statistics filled in after it.
  ASSERT_TRUE(git_service::reload_state_after_head_change(*root->git, {SliceKind::Tree}));
  settle();
  EXPECT_TRUE(git_service::try_peek_state_slot(*root->git)) << "every file of the tree has its size and time";
  const auto names = events_of("", from);
  EXPECT_EQ(std::count(names.begin(), names.end(), "vcs://state/tree"), 2) << "the loaded tree, then its statistics";
}

TEST_F(NestedHookTest, AWritesScopeRefreshesTheRepositoriesInItAndTheirParents) {
  auto mid = service_of("libs/mid");
  ASSERT_TRUE(mid);
  reload(*mid);
  settle();
  auto root = env->projects->resolve_project_repo(kNestedProject, std::nullopt);
  ASSERT_TRUE(root.has_value());
  // What a write from the root into the submodule's folder leaves: its
  // checkout moved.
  write_file(nested.mid() / "mid.txt", "moved by a write\n");
  commit_all(nested.mid(), "mid moves");
  const std::size_t from = h.events().size();
  // The scope is a folder relative to the project, written with its closing slash. The handle is
  // the root's, yet the service to be refreshed is the one of libs/mid.
  env->projects->refresh_scope_repos(*root, {"libs/mid/"});
  settle();
  auto changes = git_service::read_state_slice_clone(*mid);
  ASSERT_TRUE(changes);
  // Shows that libs/mid's own state was read again: before the refresh it still held the commit
  // from the earlier reload.
  EXPECT_EQ(changes->head_commit, git_line(nested.mid(), {"rev-parse", "HEAD"}));
  EXPECT_TRUE(holds(events_of("libs/mid", from), "vcs://state/history"));
  // The commit libs/mid has checked out no longer matches the one the root records, so the root's
  // changes must list it as a submodule.
  auto root_changes = git_service::read_state_slice_clone(*root->git);
  ASSERT_TRUE(root_changes);
  const auto* entry = git_service::arena_tree_lookup_path(root_changes->tree, "libs/mid");
  ASSERT_NE(entry, nullptr) << "the root's view of the moved submodule";
  EXPECT_EQ(entry->kind, git::TreeNodeKind::Submodule);
  EXPECT_TRUE(holds(events_of("", from), "vcs://state/tree"));
}

TEST_F(NestedHookTest, AClosedProjectsHooksStartNoWork) {
  auto mid = service_of("libs/mid");
  auto leaf = service_of("libs/mid/deps/leaf");
  ASSERT_TRUE(mid && leaf);
  reload(*mid);
  reload(*leaf);
  settle();
  // The services outlive the removal because `mid` and `leaf` hold them. Their hooks can still
  // fire, but the project they would work for is gone.
  h.context.registry->remove(kNestedProject);
  write_file(nested.leaf() / "leaf.txt", "after closing\n");
  commit_all(nested.leaf(), "leaf moves late");
  const std::size_t from = h.events().size();
  reload(*leaf);
  settle();
  EXPECT_TRUE(events_of("libs/mid", from).empty()) << "no parent is refreshed for a closed project";
  auto changes = git_service::read_state_slice_clone(*mid);
  ASSERT_TRUE(changes);
  // The leaf did move off its recorded commit, so a refresh of libs/mid would have put an entry
  // here, as it does for an open project.
  EXPECT_EQ(git_service::arena_tree_lookup_path(changes->tree, "deps/leaf"), nullptr);
}

}  // namespace
}  // namespace tw2::commands::vcs::test

#include "tw2/file_metadata/cache/thumbnail_cache.hpp"
#include "tw2/thumbnail_hooks/startup_replay.hpp"

namespace tw2::commands::vcs::test {
namespace {

// The previous run committed in a nested repository and ended before the
// commit's thumbnails were promoted: opening that repository redoes it.
// A small render of the working copy's `path`, as the thumbnail worker leaves it.
template <class Cache>
bool store_working_copy_render(Cache& cache, const fs::path& repo, const std::string& path,
                               const file_metadata::ThumbnailResolution& resolution) {
  // The picture is 16 filler bytes, which is enough because the tests only ask whether a render is
  // stored for a version. The result says whether the store worked.
  return cache
      .store_render(*file_metadata::working_copy_locator(repo, path), resolution,
                    file_metadata::EncodedPicture{std::vector<std::uint8_t>(16, 3), "webp", 4, 4}, json::object())
      .has_value();
}

TEST_F(NestedRepoTest, PendingThumbnailPromotionsAreReplayedWhenEachRepositoryOpens) {
  auto cache = file_metadata::open_thumbnail_cache(clones.tmp.path() / "previews", 1 << 20);
  ASSERT_TRUE(cache);
  // Which project and repository each replay was made for: they decide
  // whose pins the replay records.
  struct Asked {
    // The callback may run on a background thread while the test reads the set, so both sides take
    // this lock.
    std::mutex mutex;
    std::set<std::pair<std::string, std::string>> ids;
  };
  // Shared with the callback, which the project service keeps and may still call after the test
  // body has ended.
  auto asked = std::make_shared<Asked>();
  env->projects->set_pending_promotions([cache = *cache, asked](const std::string& project_id, const std::string& repo_id,
                                                                const fs::path& workdir, const git::GitRunnerHandles& handles) {
    {
      // The lock covers the insertion alone and is released before the replays are built.
      std::lock_guard lock(asked->mutex);
      asked->ids.insert({project_id, repo_id});
    }
    return thumbnail_hooks::pending_git_replays(
        std::make_shared<thumbnail_hooks::GitThumbnailHook>(thumbnail_hooks::parse_project_id(project_id), cache,
                                                            handles, nullptr, repo_id),
        workdir);
  });
  const auto low = file_metadata::ThumbnailResolution::low();
  // The root repository and a nested one each left a commit pending.
  const std::vector<fs::path> repos{fs::canonical(nested.work), fs::canonical(nested.mid())};
  for (const auto& repo : repos) {
    // The text differs by folder name, so the two repositories get different blobs. With equal
    // content they would share one content id, and a single promotion would satisfy the check for
    // both.
    write_file(repo / "art/a.png", "picture of " + repo.filename().string());
    // Stored before the commit, while the render still belongs to the working copy. The promotion
    // has to carry it over to the committed blob.
    ASSERT_TRUE(store_working_copy_render(**cache, repo, "art/a.png", low));
    commit_all(repo, "art");
    // The commit was made with git directly, so no hook promoted anything. Recording the promotion
    // by hand leaves the cache as an interrupted run would.
    ASSERT_TRUE((*cache)->add_pending_promotion(git_line(repo, {"rev-parse", "HEAD"}), repo.string(), {"art/a.png"}));
  }

  // Looking up the nested repository opens the root on the way, so this one call has to set off
  // the replays of both.
  ASSERT_TRUE(env->projects->resolve_project_repo(kNestedProject, "libs/mid"));
  env->projects->wait_for_background_tasks(kNestedProject);
  for (const auto& repo : repos) {
    const auto blob = file_metadata::ContentLocator::content(git_line(repo, {"rev-parse", "HEAD:art/a.png"}));
    // The query takes a list of locators and answers for each, so front() is the answer for the
    // one blob asked about.
    EXPECT_TRUE((*cache)->has_cached_render({blob}, low)->front()) << repo << ": the committed version has the render";
    // A finished replay takes its entry away, or the same promotion would be done again at the
    // next opening.
    EXPECT_TRUE((*cache)->load_pending_promotions(repo.string())->empty()) << repo;
  }
  std::lock_guard lock(asked->mutex);
  // The root repository's id is the empty string, here as in the events.
  EXPECT_TRUE(asked->ids.contains({kNestedProject, ""}));
  EXPECT_TRUE(asked->ids.contains({kNestedProject, "libs/mid"}));
  for (const auto& [project, repo] : asked->ids) EXPECT_EQ(project, kNestedProject) << repo;
}

// A commit in a nested repository carries the working copy's render over to
// the committed version.
TEST_F(NestedRepoTest, ACommitInANestedRepositoryPromotesItsThumbnails) {
  auto cache = file_metadata::open_thumbnail_cache(clones.tmp.path() / "previews", 1 << 20);
  ASSERT_TRUE(cache);
  // Shared with the factory, which background work may still call later.
  struct Made {
    std::mutex mutex;
    std::vector<std::shared_ptr<thumbnail_hooks::GitThumbnailHook>> hooks;
    std::vector<std::string> repo_ids;
  };
  auto made = std::make_shared<Made>();
  // Must be set before the repository is first resolved below, because the factory is called when
  // a service is made.
  env->projects->set_commit_hook_factory([made, cache = *cache](const std::string& project_id, const std::string& repo_id,
                                                                const git::GitRunnerHandles& handles) {
    auto hook = std::make_shared<thumbnail_hooks::GitThumbnailHook>(thumbnail_hooks::parse_project_id(project_id),
                                                                    cache, handles, nullptr, repo_id);
    std::lock_guard lock(made->mutex);
    made->hooks.push_back(hook);
    made->repo_ids.push_back(repo_id);
    return hook;
  });
  const fs::path mid = fs::canonical(nested.mid());
  write_file(mid / "art/a.png", "picture a");
  const auto low = file_metadata::ThumbnailResolution::low();
  ASSERT_TRUE(store_working_copy_render(**cache, mid, "art/a.png", low));
  auto repo = env->projects->resolve_project_repo(kNestedProject, "libs/mid");
  ASSERT_TRUE(repo);
  git_service::CommitRequest request;
  request.message = "art";
  // Relative to libs/mid, since the action works on the service directly and no command translates
  // project paths.
  request.paths = {"art/a.png"};
  ASSERT_TRUE(git_service::commit_changes_action(*repo->git, request));
  {
    std::lock_guard lock(made->mutex);
    ASSERT_FALSE(made->hooks.empty());
    // Promotions run after the commit action has returned. Waiting for each hook makes the cache
    // lookup below certain to see the result.
    for (const auto& hook : made->hooks) hook->wait_for_promotions();
    EXPECT_NE(std::find(made->repo_ids.begin(), made->repo_ids.end(), "libs/mid"), made->repo_ids.end())
        << "the nested repository's hook knows its folder in the project";
    EXPECT_NE(std::find(made->repo_ids.begin(), made->repo_ids.end(), ""), made->repo_ids.end()) << "the root's";
  }
  const auto blob = file_metadata::ContentLocator::content(git_line(mid, {"rev-parse", "HEAD:art/a.png"}));
  EXPECT_TRUE((*cache)->has_cached_render({blob}, low)->front()) << "the committed version has the render";
}

// A project closed while a lookup of it runs: the lookup finishes in the
// registration it began with, as a handle taken before the closing would.
TEST_F(NestedRepoTest, ALookupBegunBeforeTheProjectClosedFinishesInItsRegistration) {
  // The root's service is made inside the lookup, after the project was
  // found: the project is closed right there.
  env->projects->set_commit_hook_factory(
      [registry = h.context.registry](const std::string& project_id, const std::string& repo_id,
                                      const git::GitRunnerHandles&) -> std::shared_ptr<git_service::RepoServiceHook> {
        // An empty id means that the root's service is being made, which is the moment to close
        // the project. Returning null gives the service no hook of this kind.
        if (repo_id.empty()) registry->remove(project_id);
        return nullptr;
      });
  auto held = env->projects->resolve_repo_for_path(kNestedProject, "libs/mid/mid.txt");
  ASSERT_TRUE(held) << operations::command_error_to_ipc_error(held.error());
  EXPECT_EQ(held->first.repo_id, "libs/mid");
  EXPECT_EQ(held->second, "mid.txt");
  // The handle keeps the registration it began with, so its root can still be read after the
  // registry has dropped the project.
  ASSERT_NE(held->first.project, nullptr);
  EXPECT_EQ(held->first.project->root, nested.work);
  EXPECT_EQ(h.context.registry->get(kNestedProject), nullptr) << "closed meanwhile";

  // Opens the same id again, which makes a new registration.
  open(kNestedProject, ProjectKind::Git, nested.work);
  auto all = env->projects->all_repos(kNestedProject);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // All handles must share one registration. A nested repository left over from the closed one
  // would have a different pointer.
  for (const auto& repo : *all) EXPECT_EQ(repo.project, (*all)[0].project) << repo.repo_id;
}

// A ".gitmodules" git cannot read: a nested repository cannot be looked up
// and says why; the project-wide lists go on with what is registered.
TEST_F(NestedRepoTest, AnUnreadableGitmodulesIsTheLookupsError) {
  // The section header lacks its closing bracket, so git fails to parse the file. The same text
  // breaks the registry's rebuild in the next test.
  write_file(nested.work / ".gitmodules", "[submodule \"a\"\n path = a\n");
  auto mid = env->projects->resolve_project_repo(kNestedProject, "libs/mid");
  ASSERT_FALSE(mid);
  // The error is a variant, and holding a VcsError shows that git's own failure was passed on
  // instead of a plain "not found".
  const auto* error = std::get_if<tw2::vcs::VcsError>(&mid.error());
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->display().find("bad config line"), std::string::npos) << error->display();
  EXPECT_EQ(env->projects->nested_repo_ids(kNestedProject), std::vector<std::string>{});
  auto all = env->projects->all_repos(kNestedProject);
  ASSERT_TRUE(all);
  // The root does not depend on .gitmodules, so it is still listed. The nested repositories were
  // never registered, because the file was already broken at the first lookup.
  EXPECT_EQ(all->size(), 1u);
}

// A registry the write could not bring up to date leaves the write alone and
// says so on the application's channel.
TEST_F(NestedRepoTest, AWriteWhoseRegistryCannotBeReconciledOnlyWarns) {
  auto root = env->projects->resolve_project_repo(kNestedProject, std::nullopt);
  ASSERT_TRUE(root.has_value());
  env->projects->wait_for_background_tasks(kNestedProject);
  // Broken only after the root was resolved and its tasks had ended, so the one failure to come is
  // that of the reconciliation below.
  write_file(nested.work / ".gitmodules", "[submodule \"a\"\n path = a\n");
  log_capture().clear();
  env->projects->reconcile_submodules_after_write(*root);
  const std::string prefix = "submodule registry not reconciled after a write: ";
  std::vector<CapturedEvent> reconciles;
  // Filters by the prefix, so unrelated messages do not disturb the count. Exactly one is
  // expected, which also rules out a repeated warning.
  for (auto& e : log_capture().snapshot())
    if (e.field("message").starts_with(prefix)) reconciles.push_back(e);
  ASSERT_EQ(reconciles.size(), 1u);
  EXPECT_EQ(reconciles[0].target, "app");
  EXPECT_EQ(reconciles[0].level, logging::Level::Warn);
  EXPECT_NE(reconciles[0].field("message").find("bad config line"), std::string::npos) << reconciles[0].field("message");
}

// A project closed between a submodule change or a write and the registry's
// rebuild that follows: the rebuild cannot run, and the log says so.
TEST_F(NestedRepoTest, ARebuildForAClosedProjectWarns) {
  auto root = env->projects->resolve_project_repo(kNestedProject, std::nullopt);
  ASSERT_TRUE(root.has_value());
  env->projects->wait_for_background_tasks(kNestedProject);
  // `root` was resolved before this, and both calls below still receive it. They fail because the
  // project is no longer in the registry, not because the handle is empty.
  ASSERT_TRUE(h.context.registry->remove(kNestedProject));
  log_capture().clear();
  env->projects->refresh_project_submodule_repos(*root);
  env->projects->reconcile_submodules_after_write(*root);
  const std::string not_open = not_open_text(kNestedProject);
  std::vector<CapturedEvent> refreshes, reconciles;
  for (auto& e : log_capture().snapshot()) {
    // The two calls report differently: the refresh has a fixed message with the project and the
    // reason in fields, while the reconciliation puts the reason at the end of the message itself.
    if (e.field("message") == "could not update the project's submodule repositories") refreshes.push_back(e);
    if (e.field("message") == "submodule registry not reconciled after a write: " + not_open) reconciles.push_back(e);
  }
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].target, "tw2_desktop::repos");
  EXPECT_EQ(refreshes[0].level, logging::Level::Warn);
  EXPECT_EQ(refreshes[0].field("project"), kNestedProject);
  EXPECT_EQ(refreshes[0].field("error"), not_open);
  ASSERT_EQ(reconciles.size(), 1u);
  EXPECT_EQ(reconciles[0].target, "app");
  EXPECT_EQ(reconciles[0].level, logging::Level::Warn);
}

}  // namespace
}  // namespace tw2::commands::vcs::test
