// The main module's project commands through the dispatcher, on real git
// repositories and real Vossel repositories where they act on one, with the
// command layer and the Vossel bridge installed as the program installs them.
#include "tw2/desktop/main_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <vossel/testing/test_support.hpp>

#include "tw2/commands/branches/branch_commands.hpp"
#include "tw2/commands/projects/project_commands.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/commands/vcs/vcs_commands.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/snapshot.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/git_service/state_slice.hpp"
#include "tw2/operations/environment.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel_bridge/vossel_bridge.hpp"
#include "vossel/testing/env_guard.hpp"

namespace tw2::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using MainAnswer = std::pair<bool, json>;

// Each test gets a fresh Git repository with one commit, opened as project `kId`; tests that need
// a Vossel project make one through `vossel_project`.
class MainCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VOSSEL_GLOBAL_PATH", (dir_.path() / "vossel-global").string());
    // Fixed to online, so the Vossel calls do not depend on the network of the test machine.
    tw2::vossel::set_machine_offline_for_testing(false);
    h_.context.vossel = bridge_.backend;
    // The main module and the command layer share one registry, so a project made through a
    // command is known to both.
    state_.projects = h_.context.registry;
    vcs_env_ = commands::vcs::make_vcs_command_env(h_.context, h_.operations, bridge_.side);
    commands::install_project_commands(h_.dispatcher(), h_.context);
    commands::vcs::install_vcs_commands(h_.dispatcher(), vcs_env_);
    commands::branches::install_branch_commands(h_.dispatcher(), vcs_env_);
    // The main commands get the same operations object as the others. That is why an operation a
    // test begins by hand through `h_.operations` can block `finalize_if_resolved`.
    install_main_commands(h_.dispatcher(), state_,
                          MainCommandEnv{vcs_env_->operations, std::make_shared<const vossel_bridge::VosselBridge>(bridge_)});
    repo_ = dir_.path() / "repo";
    fs::create_directories(repo_);
    // The branch name and the identity are set here because the tests check out main by name and
    // commit, whatever git settings the machine has.
    git("init -q -b main");
    git("config user.name tester");
    git("config user.email tester@example.org");
    write("scene.txt", "base\n");
    git("add .");
    git("commit -qm base");
    // The hook holds the project service weakly, so `state_` does not keep it alive. It is in
    // place before the project is added below.
    state_.prepare_git_project = [repos = std::weak_ptr(vcs_env_->projects)](OpenProject& project) {
      commands::vcs::attach_git_snapshot_hooks(repos, project);
    };
    OpenProject project;
    project.id = kId;
    project.root = repo_;
    state_.add_open_project(project);
  }
  // The harness is joined before the override is lifted, so that no command still at work starts
  // probing the network.
  void TearDown() override {
    h_.join();
    tw2::vossel::set_machine_offline_for_testing(std::nullopt);
  }

  // Folds a reply into a pair, so that one comparison covers both outcome and value; when a
  // command fails, the value is its error text.
  MainAnswer call(const std::string& command, json payload) {
    auto reply = h_.call(command, std::move(payload));
    return {reply.ok, std::move(reply.value)};
  }

  // Runs git in the repository; returns its exit status.
  int git(const std::string& args) {
    // This is the wait status of std::system, so compare it with zero only: an exit code of 1
    // comes back as 256 on Linux.
    return std::system(("git -C '" + repo_.string() + "' " + args + " >/dev/null 2>&1").c_str());
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(repo_ / name) << text; }

  // A branch "other" whose change to scene.txt conflicts with one on main.
  void diverge() {
    // Both branches change the only line of scene.txt since "base", and main is checked out at the
    // end. A failing ASSERT leaves just this helper, not the calling test, so the callers check
    // that their merge or cherry-pick really stops.
    ASSERT_EQ(git("checkout -qb other"), 0);
    write("scene.txt", "theirs\n");
    ASSERT_EQ(git("commit -qam theirs"), 0);
    ASSERT_EQ(git("checkout -q main"), 0);
    write("scene.txt", "ours\n");
    ASSERT_EQ(git("commit -qam ours"), 0);
  }

  // A Vossel project made and opened through the commands, with a.txt
  // committed on its first branch; its id.
  std::string vossel_project() {
    const fs::path folder = dir_.path() / "castle";
    fs::create_directories(folder);
    std::ofstream(folder / "a.txt") << "one\n";
    auto created = h_.ok("create_project", {{"name", "castle"}, {"path", folder.string()}, {"vcs", "vossel"}});
    const std::string id = created.value("id", std::string());
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(h_.call("open_project", {{"projectId", id}}).ok);
    // Has to be set before `vossel_write` is used, which puts its files below this folder.
    vossel_root_ = folder;
    vossel_commit(id, "first", {"a.txt"});
    return id;
  }
  void vossel_write(const std::string& name, const std::string& text) { std::ofstream(vossel_root_ / name) << text; }
  // Commits the named paths only; another changed file stays uncommitted.
  void vossel_commit(const std::string& id, const std::string& message, const std::vector<std::string>& paths) {
    h_.ok("commit", {{"projectId", id}, {"message", message}, {"selection", {{"mode", "paths"}, {"paths", paths}}}});
  }
  // A handle made by hand, to ask the bridge directly without a command; its name matches the
  // folder that `vossel_project` makes.
  operations::RepoHandle vossel_handle(const std::string& id) {
    return operations::RepoHandle{ProjectKind::Vossel, nullptr, "", id, "castle", nullptr, nullptr};
  }
  // Reads one entry from the start of the history. The history follows the viewed branch, so this
  // can differ from the branch checked out. A failed read and an empty history both give an empty
  // string.
  std::string vossel_head_message(const std::string& id) {
    auto history = bridge_.side->history_page(vossel_handle(id), 0, 1);
    return history && !history->empty() ? history->front().commit.message : std::string();
  }
  // The last `n` of them (fewer when there are fewer).
  std::vector<std::string> last_events(std::size_t from, std::string_view prefix, std::size_t n) {
    auto names = events_since(from, prefix);
    // With seven names and n = 5 the first two go, and the order of the rest is kept.
    if (names.size() > n) names.erase(names.begin(), names.end() - static_cast<std::ptrdiff_t>(n));
    return names;
  }
  // The names of the events emitted from `from` on that start with `prefix`.
  std::vector<std::string> events_since(std::size_t from, std::string_view prefix) {
    // `from` is the number of events counted earlier, which is also the index of the first new
    // one.
    std::vector<std::string> out;
    auto events = h_.events();
    for (std::size_t i = from; i < events.size(); ++i)
      if (events[i].name.starts_with(prefix)) out.push_back(events[i].name);
    return out;
  }

  // Has to be a well-formed UUID, because the commands refuse any other text as an invalid
  // argument before they look for the project.
  static constexpr const char* kId = "6f1c2a4e-0000-4000-8000-0000000000e1";
  ::vossel::testing::TempDir dir_;
  ::vossel::testing::EnvGuard env_;
  // Declared before the harness, the command environment and the state, so it is destroyed after
  // them: they hold its backend and its side.
  vossel_bridge::VosselBridge bridge_ = vossel_bridge::make_vossel_bridge();
  commands::testing::CommandHarness h_;
  std::shared_ptr<commands::vcs::VcsCommandEnv> vcs_env_;
  fs::path repo_, vossel_root_;
  AppState state_;
};

TEST_F(MainCommands, FinalizeCarriesOnAResolvedMergeOnly) {
  // With no merge under way the command succeeds and answers false: there was nothing to finish,
  // which is not an error.
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", kId}}), (MainAnswer{true, false}));
  diverge();
  ASSERT_NE(git("merge other"), 0);
  // An open conflict gives the same answer, and MERGE_HEAD shows that the merge is still waiting.
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", kId}, {"repo", nullptr}}), (MainAnswer{true, false}));
  EXPECT_TRUE(fs::exists(repo_ / ".git" / "MERGE_HEAD"));
  write("scene.txt", "both\n");
  // Staging the file is what marks the conflict as resolved for git; writing it is not enough.
  ASSERT_EQ(git("add scene.txt"), 0);
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", kId}}), (MainAnswer{true, true}));
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "MERGE_HEAD"));
  EXPECT_EQ(git("rev-parse -q --verify HEAD^2"), 0);  // a merge commit
}

// git's own post-commit hook spoils the index once the merge commit is made:
// the merge stands, but the view cannot follow it, and the answer says so.
TEST_F(MainCommands, AFinishedMergeWhoseViewCannotBeRefreshedIsNoPlainSuccess) {
  diverge();
  ASSERT_NE(git("merge other"), 0);
  write("scene.txt", "both\n");
  ASSERT_EQ(git("add scene.txt"), 0);
  // git runs this hook from the top of the working tree, so the relative path reaches the index,
  // which is then no longer readable as one.
  write(".git/hooks/post-commit", "#!/bin/sh\necho broken > .git/index\n");
  // git passes over a hook that is not executable.
  fs::permissions(repo_ / ".git/hooks/post-commit", fs::perms::owner_all, fs::perm_options::add);
  auto [ok, text] = call("finalize_if_resolved", {{"projectId", kId}});
  ASSERT_FALSE(ok) << text;
  EXPECT_TRUE(text.get<std::string>().starts_with(
      "The operation went on, but the repository view could not be refreshed: "))
      << text;
  // The answer is a failure, yet the merge is complete with both parents: the error speaks of the
  // view alone.
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "MERGE_HEAD"));
  EXPECT_EQ(git("rev-parse -q --verify HEAD^2"), 0);
}

TEST_F(MainCommands, FinalizeContinuesACherryPick) {
  diverge();
  // A stopped cherry-pick leaves CHERRY_PICK_HEAD and no MERGE_HEAD, and the same command has to
  // recognise it.
  ASSERT_NE(git("cherry-pick other"), 0);
  write("scene.txt", "picked\n");
  ASSERT_EQ(git("add scene.txt"), 0);
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", kId}}), (MainAnswer{true, true}));
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "CHERRY_PICK_HEAD"));
  // The text must be the resolution, neither "ours" nor "theirs".
  std::ifstream in(repo_ / "scene.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "picked\n");
}

TEST_F(MainCommands, FinalizeErrors) {
  auto [ok, text] = call("finalize_if_resolved", {{"projectId", "no-uuid"}, {"repo", 5}});
  EXPECT_FALSE(ok);
  // The first bad argument is the one named; `repo` is not read.
  EXPECT_TRUE(text.get<std::string>().starts_with("invalid args `projectId` for command `finalize_if_resolved`"))
      << text;
  // A well-formed id that no open project has: it passes the argument check and fails at the
  // lookup.
  const std::string other = "6f1c2a4e-0000-4000-8000-0000000000e2";
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", other}}), (MainAnswer{false, "project " + other + " is not open"}));
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", kId}, {"repo", "../elsewhere"}}),
            (MainAnswer{false, "Invalid repository id: ../elsewhere"}));
  // One operation per project: a resolved merge waits while another runs.
  diverge();
  ASSERT_NE(git("merge other"), 0);
  write("scene.txt", "both\n");
  ASSERT_EQ(git("add scene.txt"), 0);
  // Begun by hand to stand for a running sync; it holds the project until `finish` below.
  auto running = h_.operations->begin(operations::new_operation_record("sync", "refresh", "Sync", kId, "repo"));
  ASSERT_TRUE(running);
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", kId}}),
            (MainAnswer{false, "Another operation is running in this project (Sync). Try again when it has finished."}));
  // The refusal left the merge as it was, so the same call succeeds once the other operation has
  // finished.
  EXPECT_TRUE(fs::exists(repo_ / ".git" / "MERGE_HEAD"));
  h_.operations->finish(**running);
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", kId}}), (MainAnswer{true, true}));
}

// A Git project's state snapshot is its root repository's state as the
// service holds it: what is not loaded yet is stored as absent.
TEST_F(MainCommands, SavingAGitProjectStoresItsRootServiceState) {
  const fs::path file = h_.context.data_dir / "vcs-cache" / (std::string(kId) + "-git.snap");
  // Saves through the command and decodes the file from disk, so each call sees what a later
  // reader would. Bytes that do not decode give nullopt, which the callers assert on.
  auto saved = [&]() -> std::optional<git_service::GitStateSnapshot> {
    EXPECT_EQ(call("save_project_snapshot", {{"projectId", kId}}), (MainAnswer{true, nullptr}));
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto decoded = git_service::decode_git_state_snapshot(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!decoded) return std::nullopt;
    EXPECT_EQ(decoded->version, 23u);
    return std::move(*decoded);
  };
  auto empty = saved();
  ASSERT_TRUE(empty);
  // The exact size pins the layout: a slice added to the snapshot changes it, and this number then
  // has to follow.
  EXPECT_EQ(fs::file_size(file), 20u) << "version, time and eight absent slices";
  EXPECT_EQ(call("is_snapshot_loaded", {{"projectId", kId}}), (MainAnswer{true, false}));

  ASSERT_EQ(git("branch other"), 0);
  // No repository id means the project's root. The save reads the state of this same service, so
  // what is loaded here shows up in the next file.
  auto root = vcs_env_->projects->resolve_project_repo(kId, std::nullopt);
  ASSERT_TRUE(root && root->git);
  using git_service::SliceKind;
  // Only two slices are loaded, so the next save must hold these two and still leave history and
  // tree absent.
  ASSERT_TRUE(git_service::reload_state_after_head_change(*root->git, {SliceKind::Branches, SliceKind::RepoInfo}));
  auto loaded = saved();
  ASSERT_TRUE(loaded);
  const auto& state = root->git->state();
  ASSERT_TRUE(loaded->branches);
  EXPECT_EQ(loaded->branches, git_service::branches(state));
  // main and the branch "other" made above.
  EXPECT_EQ(loaded->branches->size(), 2u);
  ASSERT_TRUE(loaded->repo_info);
  EXPECT_EQ(loaded->repo_info, git_service::repo_info(state));
  EXPECT_FALSE(loaded->history) << "a slice not loaded stays absent";
  EXPECT_FALSE(loaded->tree);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.parent_path())) ++files;
  EXPECT_EQ(files, 1u) << "the later save replaced the file";
  // No Git snapshot is read back, so the service never shows one.
  EXPECT_EQ(call("is_snapshot_loaded", {{"projectId", kId}}), (MainAnswer{true, false}));
}

TEST_F(MainCommands, ViewedBranch) {
  // feature.txt exists on this branch only, and main is checked out again below, so a tree that
  // shows the file must come from the viewed branch.
  ASSERT_EQ(git("checkout -qb feature"), 0);
  write("feature.txt", "feature\n");
  ASSERT_EQ(git("add feature.txt"), 0);
  ASSERT_EQ(git("commit -qm feature"), 0);
  ASSERT_EQ(git("checkout -q main"), 0);
  auto root = vcs_env_->projects->resolve_project_repo(kId, std::nullopt);
  ASSERT_TRUE(root && root->git);
  // The views read the service's state: its tree shows the viewed branch.
  auto tree_has = [&](const std::string& path) {
    auto tree = git_service::tree(root->git->state());
    return tree && git_service::arena_tree_lookup_path(*tree, path) != nullptr;
  };
  EXPECT_EQ(call("set_viewed_branch", {{"projectId", kId}, {"branch", "feature"}}), (MainAnswer{true, nullptr}));
  // The choice is kept in two places, the program's state and the repository's service, and the
  // two have to agree after every call.
  EXPECT_EQ(state_.viewed_branch(kId, std::nullopt), "feature");
  EXPECT_EQ(root->git->state().followed_branch_or_head(), "feature");
  EXPECT_TRUE(tree_has("feature.txt"));
  EXPECT_EQ(call("set_viewed_branch", {{"projectId", kId}, {"branch", "nope"}}),
            (MainAnswer{false, "branch `nope` not found"}));
  // An unknown branch changes neither place; the former view stays.
  EXPECT_EQ(state_.viewed_branch(kId, std::nullopt), "feature");
  EXPECT_EQ(root->git->state().followed_branch_or_head(), "feature");
  // Null branch, repo absent: valid, and the views follow the checkout again.
  EXPECT_EQ(call("set_viewed_branch", {{"projectId", kId}, {"branch", nullptr}}), (MainAnswer{true, nullptr}));
  EXPECT_EQ(state_.viewed_branch(kId, std::nullopt), std::nullopt);
  EXPECT_EQ(root->git->state().followed_branch_or_head(), "HEAD");
  EXPECT_FALSE(tree_has("feature.txt"));
}

// A Vossel merge stopped on a conflict is finished once the conflict is
// resolved, as an operation of the project, and never while another runs.
TEST_F(MainCommands, FinalizeFinishesAVosselMerge) {
  const std::string id = vossel_project();
  // The first branch's name is asked for and not assumed, since the test has to return to it.
  const std::string main_branch = bridge_.side->current_branch(vossel_handle(id)).value_or("");
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", id}}), (MainAnswer{true, false}));
  h_.ok("create_branch", {{"projectId", id}, {"name", "feature"}, {"checkout", true}});
  vossel_write("a.txt", "feature's\n");
  vossel_commit(id, "feature side", {"a.txt"});
  h_.ok("checkout_branch", {{"projectId", id}, {"name", main_branch}});
  vossel_write("a.txt", "main's\n");
  vossel_commit(id, "main side", {"a.txt"});
  // Stopping on a conflict is a success of the command; only `hasConflicts` tells it from a
  // finished merge.
  ASSERT_EQ(h_.ok("merge_branch", {{"projectId", id}, {"source", "feature"}, {"strategy", "merge"}}).value("hasConflicts", false), true);
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", id}, {"repo", nullptr}}), (MainAnswer{true, false}));
  EXPECT_EQ(vossel_head_message(id), "main side");

  git::ConflictResolution resolution;
  resolution.kind = git::ConflictResolution::Kind::Resolved;
  resolution.content = "both\n";
  commands::OperationContext context;
  // Resolved through the bridge and not by a command, so that nothing but the call under test can
  // finish the merge.
  ASSERT_TRUE(bridge_.side->resolve_conflict(vossel_handle(id), "a.txt", resolution, context));
  auto running = h_.operations->begin(operations::new_operation_record("sync", "refresh", "Sync", id, "castle"));
  ASSERT_TRUE(running);
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", id}}),
            (MainAnswer{false, "Another operation is running in this project (Sync). Try again when it has finished."}));
  EXPECT_EQ(vossel_head_message(id), "main side");
  h_.operations->finish(**running);

  // Counted after the hand-made operation has ended, so that its events do not mix with those of
  // the command.
  const std::size_t before = h_.events().size();
  EXPECT_EQ(call("finalize_if_resolved", {{"projectId", id}}), (MainAnswer{true, true}));
  EXPECT_EQ(vossel_head_message(id), "Merge feature");
  // The list is exact: one operation starts and ends, with no other "op:" event between.
  EXPECT_EQ(events_since(before, "op:"), (std::vector<std::string>{"op:started", "op:finished"}));
  bool titled = false;
  auto events = h_.events();
  for (std::size_t i = before; i < events.size(); ++i)
    if (events[i].name == "op:started") titled = events[i].payload.value("title", std::string()) == "Finish Merge";
  EXPECT_TRUE(titled);
  EXPECT_TRUE(h_.operations->list().empty()) << "the operation ended with the command";
}

// A Vossel project's views show another branch without a switch, and come
// back; each time the command ends by announcing the five slices to the
// pages (the loads announce what they reloaded on their own, before that).
TEST_F(MainCommands, AVosselProjectViewsAnotherBranch) {
  const std::string id = vossel_project();
  const std::string main_branch = bridge_.side->current_branch(vossel_handle(id)).value_or("");
  h_.ok("create_branch", {{"projectId", id}, {"name", "feature"}, {"checkout", true}});
  vossel_write("f.txt", "feature\n");
  vossel_commit(id, "feature work", {"f.txt"});
  h_.ok("checkout_branch", {{"projectId", id}, {"name", main_branch}});
  // The tree is only reachable inside the callback, so the result is carried out in `found`; a
  // project without slots counts as not having the path.
  auto tree_has = [&](const std::string& path) {
    bool found = false;
    auto slots = bridge_.tree_slots(id);
    if (slots)
      slots->tree->with_value([&](const git_service::ArenaTree& tree) {
        found = git_service::arena_tree_lookup_path(tree, path) != nullptr;
      });
    return found;
  };
  ASSERT_FALSE(tree_has("f.txt"));
  // Order matters here. The loads may announce some of these names earlier, so only the last five
  // events are compared.
  const std::vector<std::string> slices = {"vcs://state/changes", "vcs://state/history", "vcs://state/tree",
                                           "vcs://state/pull_state", "vcs://state/branches"};

  std::size_t before = h_.events().size();
  EXPECT_EQ(call("set_viewed_branch", {{"projectId", id}, {"branch", "feature"}}), (MainAnswer{true, nullptr}));
  EXPECT_EQ(last_events(before, "vcs://state/", slices.size()), slices);
  EXPECT_TRUE(tree_has("f.txt"));
  EXPECT_EQ(vossel_head_message(id), "feature work");
  // The view moved but the working copy did not: the file is in the tree and not on disk.
  EXPECT_FALSE(fs::exists(vossel_root_ / "f.txt"));

  EXPECT_EQ(call("set_viewed_branch", {{"projectId", id}, {"branch", "nope"}}),
            (MainAnswer{false, "branch `nope` not found"}));
  EXPECT_TRUE(tree_has("f.txt"));

  before = h_.events().size();
  EXPECT_EQ(call("set_viewed_branch", {{"projectId", id}, {"branch", nullptr}}), (MainAnswer{true, nullptr}));
  EXPECT_EQ(last_events(before, "vcs://state/", slices.size()), slices);
  EXPECT_FALSE(tree_has("f.txt"));
  // Without a viewed branch the history is that of the checkout again, whose only commit is
  // "first".
  EXPECT_EQ(vossel_head_message(id), "first");
}

// Pages reach local files of the data folder and of the projects opened so far.
TEST(OpenProjects, TheirFoldersJoinTheLocalFileScope) {
  ::vossel::testing::TempDir dir;
  const auto root = dir.path() / "castle";
  const auto outside = dir.path() / "elsewhere.txt";
  std::filesystem::create_directories(root / "Content");
  std::ofstream(root / "Content/map.umap") << "map";
  std::ofstream(outside) << "x";
  AppState state;
  // Nothing is allowed before a project is added, so the later success comes from
  // `add_open_project`.
  EXPECT_FALSE(state.local_files.allows(root / "Content/map.umap"));
  OpenProject project;
  project.id = "6f1c2a4e-0000-4000-8000-0000000000d4";
  project.root = root;
  state.add_open_project(project);
  EXPECT_TRUE(state.local_files.allows(root / "Content/map.umap"));
  // A path may contain .. as long as it ends inside the folder. The last one below resolves to
  // elsewhere.txt beside the project; that file exists, so it is refused for its place and not for
  // being absent.
  EXPECT_TRUE(state.local_files.allows(root / "Content/../Content/map.umap"));
  EXPECT_FALSE(state.local_files.allows(outside));
  EXPECT_FALSE(state.local_files.allows(root / "Content/../../elsewhere.txt"));
}

}  // namespace
}  // namespace tw2::desktop
