/*
 * Builds the environment an operation body runs in: real Git repositories behind a project lookup,
 * a scripted Vossel engine, and the command harness's registry. A test registers projects on
 * `repos`, sets outcomes on `vossel` and answers on `repos->prompts`, runs a body with `env`, then
 * reads back what was recorded. Prompts go from the broker in the handle to the scripted answers,
 * which reply on the spot. The fakes read their outcomes at call time, so these must be set before
 * the call that uses them. Slices and analytics arrive through callbacks in `env`, while operation
 * events are read from the harness.
 */
#pragma once
// The operation bodies' surroundings for tests: a harness with the registry,
// open projects over real repositories, a scripted Vossel side, and the
// published slices and analytics events kept in order.

#include <map>
#include <mutex>

#include "service_fixture.hpp"
#include "tw2/commands/testing/command_harness.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/operations/environment.hpp"

namespace tw2::operations::test {

using namespace tw2::git_service::test;  // NOLINT: the shared git fixtures

// The two ids differ so that one TestRepos can hold both projects: under a shared id, the second
// registration would replace the first one's root handle.
inline constexpr const char* kGitProject = "11111111-2222-4333-8444-555555555555";
inline constexpr const char* kVosselProject = "66666666-7777-4888-9999-aaaaaaaaaaaa";

// Answers every question with the next scripted answer (Abort when none is
// left) and keeps the questions.
struct ScriptedPrompts {
  std::shared_ptr<commands::PromptBroker> broker = std::make_shared<commands::PromptBroker>();
  std::vector<commands::PromptResponse> answers;
  std::vector<commands::VcsPrompt> asked;
  ScriptedPrompts() {
    // The lambda captures `this`, so the object must stay where it was built; a copy would share a
    // broker that still calls the first object. The reply is given inside the forwarder, so no
    // second thread is needed to answer. With `answers` = {BringChanges}, the first prompt gets
    // BringChanges and the second gets Abort.
    broker->set_forwarder([this](const commands::PromptRequest& request) {
      asked.push_back(request.prompt);
      auto answer = commands::PromptResponse::Abort;
      // The comma keeps both steps under the `if`: the front answer is copied out before it is
      // erased. An answer that no prompt used stays in the list for a later one.
      if (!answers.empty()) answer = answers.front(), answers.erase(answers.begin());
      broker->respond(request.id, answer);
    });
  }
};

class TestRepos final : public ProjectRepos {
 public:
  ScriptedPrompts prompts;
  // Repositories by project and repository id ("" the root).
  std::map<std::string, std::map<std::string, RepoHandle>> projects;
  // Counts calls, so a test can tell that a cancelled or refused operation never got as far as
  // reconciling.
  int reconciled = 0;

  // Tells an unknown project from a known project without that repository. A missing `repo` and an
  // empty one both mean the root; an unregistered "libs/a" in an open project gives "libs/a is not
  // downloaded". The caller gets a copy of the handle that shares the same Git service.
  std::expected<RepoHandle, CommandError> resolve_project_repo(const std::string& project_id,
                                                               const std::optional<std::string>& repo) override {
    auto p = projects.find(project_id);
    if (p == projects.end()) return std::unexpected(CommandError(commands::not_open_text(project_id)));
    auto r = p->second.find(repo.value_or(""));
    if (r == p->second.end()) return std::unexpected(CommandError(repo.value_or("") + " is not downloaded"));
    return r->second;
  }
  void reconcile_submodules_after_write(const RepoHandle&) override { ++reconciled; }
  int submodule_refreshes = 0;
  void refresh_project_submodule_repos(const RepoHandle&) override { ++submodule_refreshes; }
  std::vector<std::vector<std::string>> scope_refreshes;
  void refresh_scope_repos(const RepoHandle&, const std::vector<std::string>& paths) override {
    scope_refreshes.push_back(paths);
  }

  // Registering the same project and repository id again replaces the handle together with its
  // service. The midway cancel test depends on this to point one project id at a fresh clone in
  // each round.
  void add_git(const std::string& project, const std::string& repo_id, const fs::path& root) {
    RepoHandle h;
    h.kind = commands::ProjectKind::Git;
    h.git = std::shared_ptr<git_service::GitRepoService>(make_service(root));
    h.repo_id = repo_id;
    h.project_id = project;
    h.project_name = "Game";
    h.prompts = prompts.broker;
    projects[project][repo_id] = h;
  }
  // Registers only the root and sets no Git service in the handle, so a body has to branch on
  // `kind` before it uses `git`. Asking this project for any other repository id fails as not
  // downloaded.
  void add_vossel(const std::string& project) {
    RepoHandle h;
    h.kind = commands::ProjectKind::Vossel;
    h.project_id = project;
    h.project_name = "Film";
    h.prompts = prompts.broker;
    projects[project][""] = h;
  }
};

// Answers with what a test scripted; records what it was asked.
class ScriptedVossel final : public VosselOperations {
 public:
  std::vector<std::string> paths{"shot.exr"};
  // Shared by commit, sync, branch switch, create and reset, undo plan, commit file list and merge
  // start, and it stays set until the test clears it. Push, history, branches, file resets and the
  // changes list have failure fields of their own, so a body can pass one step and fail at a later
  // one.
  std::optional<vcs::VcsError> fail;
  VosselMergeOutcome merge = VosselMergeOutcome::Clean;
  std::vector<VosselCommitRequest> commits;

  std::expected<std::vector<std::string>, CommandError> resolve_commit_paths(const RepoHandle&,
                                                                            const CommitSelection&) override {
    return paths;
  }
  std::string revision = "r1";
  std::vector<std::expected<PushResult, vcs::VcsError>> pushes;  // one per push, in order; none left: pushed
  std::expected<SyncState, vcs::VcsError> sync_answer = SyncState{};
  int merge_store_refreshes = 0;
  bool cancel_on_push = false;  // the operation is cancelled while a push runs
  // The progress and the request are recorded before the failure is checked, so a failed commit
  // still shows up in `commits`.
  std::expected<std::string, vcs::VcsError> commit(const RepoHandle&, const VosselCommitRequest& request,
                                                   OperationContext& context) override {
    finish_share(context);
    commits.push_back(request);
    if (fail) return std::unexpected(*fail);
    return revision;
  }
  // Each step reports its own work done: the body maps it into the step's
  // part of the bar.
  static void finish_share(OperationContext& context) {
    vcs::try_send_progress(context.progress, vcs::progress_updates::Percent{100});
  }
  std::vector<bool> sync_forces;
  std::expected<SyncState, vcs::VcsError> sync_state(const RepoHandle&, OperationContext& context, bool force) override {
    finish_share(context);
    sync_forces.push_back(force);
    return sync_answer;
  }
  void refresh_merge_store(const RepoHandle&) override { ++merge_store_refreshes; }
  std::vector<std::string> sync_conflicts;
  std::expected<std::vector<std::string>, vcs::VcsError> sync(const RepoHandle&, OperationContext&) override {
    if (fail) return std::unexpected(*fail);
    return sync_conflicts;
  }
  std::optional<vcs::VcsError> fail_history, fail_branches;
  CheckoutInspection inspection;
  // Holds the value from the latest switch only, whereas `create_had_progress` keeps one entry per
  // call.
  bool switch_had_progress = false;
  std::expected<void, vcs::VcsError> branch_switch(const RepoHandle&, const std::string&,
                                                   const OperationContext& context) override {
    switch_had_progress = context.progress.has_value();
    if (fail) return std::unexpected(*fail);
    return {};
  }
  void clear_viewed_branch(const RepoHandle&) override {}
  std::expected<void, vcs::VcsError> refresh_working_state(const RepoHandle&) override {
    ++working_refreshes;
    return {};
  }
  int disk_move_runs = 0;
  std::expected<void, vcs::VcsError> process_disk_moves(const RepoHandle&) override {
    ++disk_move_runs;
    return {};
  }
  std::expected<void, vcs::VcsError> refresh_history(const RepoHandle&) override {
    if (fail_history) return std::unexpected(*fail_history);
    return {};
  }
  std::expected<void, vcs::VcsError> load_branches(const RepoHandle&) override {
    if (fail_branches) return std::unexpected(*fail_branches);
    return {};
  }
  std::expected<CheckoutInspection, vcs::VcsError> inspect_checkout(const RepoHandle&, const std::string&,
                                                                   OperationContext&) override {
    return inspection;
  }
  std::optional<vcs::VcsError> fail_push;
  std::vector<bool> create_had_progress;  // per call, in order
  std::expected<void, vcs::VcsError> branch_create(const RepoHandle&, const std::string&, bool,
                                                   const OperationContext& context) override {
    create_had_progress.push_back(context.progress.has_value());
    if (fail) return std::unexpected(*fail);
    return {};
  }
  std::vector<std::optional<std::string>> pushed_branches;  // the branch of each push, in order
  // The branch is recorded first, so failed pushes count too. `fail_push` wins over everything
  // after it and leaves the token alone. A cancel made here does not stop this push: it still
  // returns its scripted result, and the body sees a finished push next to a cancelled token.
  std::expected<PushResult, vcs::VcsError> push(const RepoHandle&, OperationContext& context,
                                                const std::optional<std::string>& branch) override {
    finish_share(context);
    pushed_branches.push_back(branch);
    if (fail_push) return std::unexpected(*fail_push);
    if (cancel_on_push) context.token.cancel();
    if (pushes.empty()) return PushResult{};
    auto next = pushes.front();
    pushes.erase(pushes.begin());
    return next;
  }
  UndoPlan plan;
  std::vector<std::string> reset_paths;
  std::expected<UndoPlan, vcs::VcsError> undo_plan(const RepoHandle&, const std::vector<std::string>&,
                                                   OperationContext&) override {
    if (fail) return std::unexpected(*fail);
    return plan;
  }
  std::optional<std::size_t> fail_reset_at;  // the index of the reset that fails
  int working_refreshes = 0;
  std::expected<void, vcs::VcsError> file_reset(const RepoHandle&, const UndoPlan::Reset& reset,
                                                OperationContext& context) override {
    // The number of resets done so far serves as the index of the current one. With
    // `fail_reset_at` = 1 the first path is recorded and the second call fails; as a failed call
    // records nothing, the size stays 1 and further calls fail as well.
    if (fail_reset_at && reset_paths.size() == *fail_reset_at) return std::unexpected(vcs::VcsError::internal("reset failed"));
    finish_share(context);
    reset_paths.push_back(reset.path);
    return {};
  }
  std::vector<std::string> commit_files;
  std::vector<std::string> restored;
  std::expected<std::vector<std::string>, vcs::VcsError> commit_file_list(const RepoHandle&,
                                                                          const std::string&) override {
    if (fail) return std::unexpected(*fail);
    return commit_files;
  }
  std::expected<std::pair<std::uint64_t, std::uint64_t>, vcs::VcsError> restore_commit_files(
      const RepoHandle&, const std::string&, const std::vector<std::string>& paths, const std::string&,
      OperationContext&) override {
    restored = paths;
    // Puts every path in the first count and none in the second, so three paths give {3, 0}.
    return std::pair<std::uint64_t, std::uint64_t>{paths.size(), 0};
  }
  std::vector<ChangeEntry> changes;
  std::map<std::string, std::string> moves;
  // Empty until a revert runs, then exactly three lists, each of which may itself be empty.
  std::vector<std::vector<std::string>> reverted;  // unstage, delete, restore of the last revert
  std::expected<std::vector<ChangeEntry>, vcs::VcsError> working_changes(const RepoHandle&) override { return changes; }
  // The changes list; without one scripted, a file for each of `changes`.
  std::optional<git_service::ChangesState> listed;
  std::optional<vcs::VcsError> fail_loaded;  // the changes list cannot be loaded
  // A scripted failure comes first, then a scripted list, and only then a tree built from
  // `changes`. The built state fills in the tree alone and leaves the other fields at their
  // defaults.
  std::expected<git_service::ChangesState, vcs::VcsError> loaded_changes(const RepoHandle&) override {
    if (fail_loaded) return std::unexpected(*fail_loaded);
    if (listed) return *listed;
    std::vector<git::TreePathRecord> records;
    for (const auto& c : changes) {
      git::TreePathRecord r;
      r.path = c.path;
      // The record needs the last path component apart from the full path: "seq/shot.exr" gets the
      // name "shot.exr".
      r.name = fs::path(c.path).filename().string();
      // The cast checks nothing, so a scripted status must have the numeric value of the
      // NodeStatus it stands for.
      r.status = static_cast<git_service::NodeStatus>(c.status);
      records.push_back(std::move(r));
    }
    git_service::ChangesState state;
    state.tree = git_service::arena_tree_build_from_paths(std::move(records));
    return state;
  }
  std::map<std::string, std::string> recorded_moves(const RepoHandle&) override { return moves; }
  std::expected<void, vcs::VcsError> revert_files(const RepoHandle&, const std::vector<std::string>& unstage,
                                                  const std::vector<std::string>& remove,
                                                  const std::vector<std::string>& restore,
                                                  OperationContext&) override {
    reverted = {unstage, remove, restore};
    return {};
  }
  std::expected<bool, vcs::VcsError> branch_reset(const RepoHandle&, const std::string&, OperationContext&) override {
    if (fail) return std::unexpected(*fail);
    return true;
  }
  std::expected<VosselMergeOutcome, vcs::VcsError> merge_start(const RepoHandle&, const std::string&,
                                                              OperationContext&) override {
    if (fail) return std::unexpected(*fail);
    return merge;
  }
};

// Members are destroyed in reverse order, so `env` and `repos` let go of their services before
// `tmp`, the directory those work in, and before the harness. The callbacks in `env` capture
// `this` and must not be called once the fixture is gone.
struct BodiesTest : ::testing::Test {
  commands::testing::CommandHarness h;
  TempDir tmp;
  std::shared_ptr<TestRepos> repos = std::make_shared<TestRepos>();
  std::shared_ptr<ScriptedVossel> vossel = std::make_shared<ScriptedVossel>();
  std::mutex mutex;  // guards slices and analytics
  std::vector<std::string> slices;
  std::vector<vcs_analytics::VcsAnalyticsEvent> analytics;
  OperationEnv env;

  BodiesTest() {
    // Settings and data share the harness's one directory, so files a body writes for either end
    // up side by side.
    env.user_settings_dir = h.context.data_dir;
    env.data_dir = h.context.data_dir;
    env.registry = h.operations;
    env.repos = repos;
    env.vossel = vossel;
    env.publish_slice = [this](const std::string&, const std::string& repo, git_service::SliceKind slice) {
      std::lock_guard lock(mutex);
      slices.push_back(std::string(git_service::slice_event_name(slice)) + (repo.empty() ? "" : "@" + repo));
    };
    env.analytics = [this](const vcs_analytics::VcsAnalyticsEvent& e) {
      std::lock_guard lock(mutex);
      analytics.push_back(e);
    };
  }
  std::vector<std::string> op_events() {
    std::vector<std::string> out;
    for (const auto& e : h.events())
      if (e.name.starts_with("op:")) out.push_back(e.name);
    return out;
  }
  // The bar's positions the operation reported, in order.
  std::vector<float> bar_positions() {
    // Updates of other kinds have no `progress` key and are skipped. The key is tested first
    // because `e` is const, and indexing a const json object does not create a missing key.
    std::vector<float> out;
    for (const auto& e : h.events())
      if (e.name == "op:progress" && e.payload["update"].contains("progress"))
        out.push_back(e.payload["update"]["progress"].get<float>());
    return out;
  }
  // Returns the first start event, even when several operations have run in the test. Without one
  // it returns null, on which a lookup such as ["title"] gives null again, so a comparison fails
  // instead of throwing.
  nlohmann::json started_payload() {
    for (const auto& e : h.events())
      if (e.name == "op:started") return e.payload;
    return nullptr;
  }
};

}  // namespace tw2::operations::test
