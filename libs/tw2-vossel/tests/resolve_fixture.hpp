/*
 * ConflictRepository ties the parts together: it installs a StartRecords collector, creates a
 * repository, and offers a log scope and queries to hand to the flows under test. A test first
 * builds its history with diverge or conflicted_merge, then runs a flow with a RecordingService
 * and reads both recorders. The merge helper empties the log records before it returns, so they
 * hold only later calls. The queries read the real scanning status, but resolve HEAD from a field
 * that the test sets.
 */
#pragma once
// Real working copies for the merge, conflict and file tests: a repository
// in a temporary folder with its own engine global folder, two branches that
// diverge from one revision and a merge between them, a recording stand-in
// of the project's service, the scanning status read from the engine, and
// the start records of the back end's engine calls.
//
// The fixture makes its branches and switches with the engine's own calls,
// as the engine's merge tests do, so the flows under test are the only back
// end code on the road.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync_wiring.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/command_log.hpp"
#include "tw2/vossel/resolve_queries.hpp"
#include "tw2/vossel/service_hooks.hpp"
#include "vossel/branch_create/branch_create.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/status/repository_status.hpp"
#include "vossel/status/status_types.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/switch/branch_switch.hpp"
#include "vossel/testing/env_guard.hpp"
#include "vossel/testing/temp_dir.hpp"
#include "vossel/testing/test_support.hpp"

namespace tw2::vossel::resolve_test {

namespace fs = std::filesystem;
namespace vc = ::vossel::client;
namespace lg = tw2::logging;

// The `cmd` of every start record of the "vossel" target, in order.
class StartRecords final : public lg::Collector {
 public:
  // Keeps two sorts of events, warnings to "app" and start records of the engine target, and drops
  // all others. The lists are changed under the lock, since events can come from threads other
  // than the one that reads them.
  void collect(const lg::Event& event) override {
    if (event.target == "app" && event.level == lg::Level::Warn) {
      for (const auto& field : event.fields) {
        if (field.name != "message") continue;
        std::lock_guard lock(mutex_);
        // The message can be stored as either type; get_if gives null for the one that does not
        // match, so a message is added at most once.
        if (const auto* text = std::get_if<lg::DebugText>(&field.value)) warnings_.push_back(text->text);
        if (const auto* text = std::get_if<std::string>(&field.value)) warnings_.push_back(*text);
      }
      return;
    }
    if (event.target != kVosselLogTarget) return;
    // Both fields are gathered before anything is decided, so their order within the event does
    // not matter.
    std::string ev;
    std::string cmd;
    for (const auto& field : event.fields) {
      if (const auto* text = std::get_if<std::string>(&field.value)) {
        if (field.name == "ev") ev = *text;
        if (field.name == "cmd") cmd = *text;
      }
    }
    if (ev != "start") return;
    std::lock_guard lock(mutex_);
    // A start record without a cmd field is kept as an empty text and still counts as a call.
    commands_.push_back(cmd);
  }
  // The commands other than the store flush's.
  std::vector<std::string> operations() {
    // Returns a copy made under the lock, so the caller can go through it while further events
    // arrive.
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : commands_) {
      if (!c.starts_with("storage-")) out.push_back(c);
    }
    return out;
  }
  // Includes the "storage-" commands, for tests in which the flush and its place in the order
  // matter.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  // The messages of warnings to the "app" target.
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }
  // Empties both lists under one lock, so no event can land between the two.
  void clear() {
    std::lock_guard lock(mutex_);
    commands_.clear();
    warnings_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<std::string> warnings_;
};

// A project service that records what the flows ask of it.
class RecordingService final : public VosselServiceHooks {
 public:
  // The root is fixed here; the public fields below can be set by a test before it runs a flow and
  // read afterwards.
  explicit RecordingService(fs::path root) : root_(std::move(root)) {}

  // Counts itself in the service for as long as it lives. It refers to the service's counter, so
  // the service must outlive its guards.
  struct Guard final : OperationGuard {
    explicit Guard(int& live) : live_(live) { ++live_; }
    ~Guard() override { --live_; }
    int& live_;
  };

  fs::path repository_root() const override { return root_; }
  std::string engine_identity() const override { return "tester"; }
  std::string user_name() const override { return user; }
  std::optional<std::string> application_user() const override { return app_user; }
  std::unique_ptr<OperationGuard> operation_guard() override {
    // This count only grows, while live_guards falls again when a guard is destroyed: after two
    // guards, one of them released, they read 2 and 1.
    ++guards_taken;
    return std::make_unique<Guard>(live_guards);
  }
  std::optional<ActiveOperation> active_operation() const override { return active; }
  void set_active_operation(ActiveOperation operation) override { active = std::move(operation); }
  void clear_active_operation() override { active.reset(); }
  std::expected<void, vcs::VcsError> load_changes(bool scan) override {
    // The two texts let a test tell a scanning load from a plain one and check its place among the
    // other calls.
    calls.push_back(scan ? "load_changes(scan)" : "load_changes");
    return load_changes_result;
  }
  std::expected<void, vcs::VcsError> reload_service_state() override {
    // The call is noted before the prepared result is returned, so a step that fails is listed
    // too.
    calls.push_back("reload_state");
    return state_result;
  }
  std::expected<void, vcs::VcsError> reload_service_history() override {
    calls.push_back("reload_history");
    return history_result;
  }
  ChangesAndHistory load_changes_and_history(bool scan) override {
    // The changes are loaded before the history, and a failure of the first does not stop the
    // second: calls shows both entries and both results are returned.
    auto changes = load_changes(scan);
    return {std::move(changes), reload_service_history()};
  }
  std::uint64_t begin_branch_load() override { return 0; }
  void update_branch_state(std::uint64_t, const std::vector<BranchInfo>&) override {}
  void publish_state_slices(const std::vector<StateSlice>& slices) override { published.push_back(slices); }
  std::map<fs::path, fs::path> recorded_disk_moves() const override { return {}; }
  std::map<std::string, std::string> remote_heads() const override { return {}; }
  std::expected<void, vcs::VcsError> refresh_remote_heads() override { return {}; }
  bool has_pull_state() const override { return false; }
  std::vector<std::shared_ptr<CommitHook>> commit_hooks() const override { return {}; }
  std::expected<void, vcs::VcsError> run_after_commit_work(const CommitHookContext& context, const std::string& revision,
                                                           const std::vector<std::string>& committed_paths,
                                                           const LogScope&) override {
    calls.push_back("after_commit");
    // Takes the count at this moment, so a test can check afterwards whether a guard was still
    // held while the after-commit work ran.
    live_guards_after_commit = live_guards;
    after_commit_message = context.message;
    after_commit_revision = revision;
    after_commit_paths = committed_paths;
    return after_commit_result;
  }
  std::vector<std::expected<void, std::string>> run_after_push_hooks(const std::vector<PushedRevision>&) override {
    return {};
  }
  std::expected<void, vcs::VcsError> checkout_action(const std::string&, const LogScope&) override { return {}; }
  std::expected<std::string, vcs::VcsError> resolve_merge_source_head(const std::string&) override {
    // An error and not an empty answer, so a flow that does ask for a merge source fails visibly.
    return std::unexpected(vcs::VcsError::internal("not used"));
  }
  std::expected<std::optional<std::string>, vcs::VcsError> merge_base_of_revisions(const std::string&,
                                                                                   const std::string&) override {
    // A success without a value: the question was answered, and there is no common base.
    return std::nullopt;
  }
  std::expected<void, std::string> refresh_sign_in(const std::string&) override { return {}; }

  std::string user = "alice";
  std::optional<std::string> app_user;
  std::optional<ActiveOperation> active;
  int guards_taken = 0;
  int live_guards = 0;
  // Stays -1 when the after-commit work never ran, which differs from 0, a run without a guard.
  int live_guards_after_commit = -1;
  std::vector<std::string> calls;
  std::vector<std::vector<StateSlice>> published;
  // An expected<void> starts out as success. A test assigns an error to one of these four to make
  // that step fail.
  std::expected<void, vcs::VcsError> load_changes_result;
  std::expected<void, vcs::VcsError> state_result;
  std::expected<void, vcs::VcsError> history_result;
  std::expected<void, vcs::VcsError> after_commit_result;
  std::string after_commit_message;
  std::string after_commit_revision;
  std::vector<std::string> after_commit_paths;

 private:
  fs::path root_;
};

// The scanning status as the engine reports it: the merge flag from the
// staged and merged revisions, one entry per path event (state 8 for a
// conflict still unresolved (a resolved one keeps the engine's conflict mark),
// else by change kind as the back end's status converter maps it).
inline std::expected<ScannedStatus, vcs::VcsError> engine_scanned_status(const fs::path& root,
                                                                        const std::string& identity,
                                                                        const LogScope& scope) {
  vc::VosselGlobals globals = build_interface_string_args(root, identity, true);
  // A status that scans is declared as writing, unlike a plain one.
  auto events = run_backend_engine_call("status", scope, EngineCallEffect::Writes, [&](vc::VosselEventCallback cb) {
    return vc::repository::status(globals, vc::repository::VosselRepositoryStatusArgs{.staged = 1, .scan = 1}, cb);
  });
  if (!events) return std::unexpected(events.error());
  ScannedStatus status;
  // Events of other types are skipped. The merge flag is taken from the revision event, the
  // entries from the path events.
  for (const auto& event : *events) {
    if (const auto* rev = event.payload_as<::vossel::status::VosselRepositoryStatusRevisionEventData>()) {
      // A revision that is not there arrives as all zero bytes, so one nonzero byte is enough to
      // count as present.
      const auto zero = [](const auto& bytes) {
        for (auto b : bytes) {
          if (b != 0) return false;
        }
        return true;
      };
      // Both revisions are needed: a staged revision without a merged one is an ordinary staged
      // change and not a merge.
      status.merge_in_progress = !zero(rev->revision_staged) && !zero(rev->revision_merged);
    } else if (const auto* path = event.payload_as<::vossel::status::VosselRepositoryStatusPathEventData>()) {
      ScannedStatusEntry entry;
      entry.path = std::string(path->path.view());
      entry.flags = {path->staged, path->merge, path->automerged, path->dirty};
      // An unresolved conflict goes before the change kind: a path of kind 0 gets the conflicted
      // state here and not 1.
      if (path->unresolved_conflict) {
        entry.state = kConflictedState;
      } else {
        // Only kind 1 depends on the staged mark: staged gives 2, unstaged gives 6. Kinds above 3
        // all end as state 5.
        switch (path->change_kind) {
          case 0: entry.state = 1; break;
          case 1: entry.state = path->staged ? 2 : 6; break;
          case 2: entry.state = 3; break;
          case 3: entry.state = 4; break;
          default: entry.state = 5; break;
        }
      }
      status.entries.push_back(std::move(entry));
    }
  }
  return status;
}

// A repository whose "main" and "feature" branches diverge from one base.
class ConflictRepository : public ::testing::Test {
 protected:
  ::vossel::testing::TempDir dir;
  ::vossel::testing::EnvGuard env;
  // Built from the temporary folder, which therefore has to be declared, and so constructed,
  // before it.
  fs::path work;
  // Shared with the logging system while installed; the pointer is also what names this collector
  // when it is removed.
  std::shared_ptr<StartRecords> records = std::make_shared<StartRecords>();
  // Declared before `scope`: a progress channel lent to it lives on this
  // context's channel service, so the context must outlive the sender.
  asio::io_context progress_io;
  LogScope scope;
  BackendQueries queries;

  ConflictRepository() : work(fs::path(dir.path()) / "work") {
    // Has to happen before the first engine call, which SetUp makes, so that the engine's global
    // data lands in the temporary folder.
    env.set("VOSSEL_GLOBAL_PATH", (fs::path(dir.path()) / "global").string());
    queries.status_scanned = &engine_scanned_status;
    // Stands in for the engine's head lookup. Any name but "HEAD" comes back unchanged; "HEAD"
    // gives head_revision, or the error of an empty repository while that field is empty. The
    // lambda holds this, so the queries must not be used after the fixture is gone.
    queries.local_head = [this](const fs::path&, const std::string&, const std::string& revision,
                                const LogScope&) -> std::expected<std::string, vcs::VcsError> {
      // Counted before the checks, so lookups that fail are included.
      ++head_resolutions;
      if (revision != "HEAD") return revision;
      if (head_revision.empty()) {
        return std::unexpected(vcs::VcsError::internal("cannot resolve HEAD: repository has no revisions"));
      }
      return head_revision;
    };
  }

  void SetUp() override {
    // Without the collector a test would find empty records, so a failure here ends the setup and
    // the test body does not run.
    ASSERT_TRUE(lg::install_collector(records)) << "another collector is installed";
    fs::create_directories(work);
    run_ok("create", [&](vc::VosselEventCallback cb) {
      return vc::repository::create(local_globals(), vc::repository::VosselRepositoryCreateArgs{}, cb);
    });
  }
  void TearDown() override { lg::uninstall_collector(records.get()); }

  // Used by each of the fixture's run_ok calls. The local flag goes with local_only in
  // engine_call, which covers the calls that take no globals.
  vc::VosselGlobals local_globals() const {
    vc::VosselGlobals globals = vc::globals_for(work.string(), "tester");
    globals.local = 1;
    return globals;
  }

  // Runs a callback-style engine call to its end and returns its events. Start receives the
  // callback and returns the running call. As the function returns a value it cannot use a fatal
  // assertion, so a failed call marks the test as failed and the caller goes on.
  template <class Start>
  std::vector<vc::VosselEvent> run_ok(const char* what, Start start) {
    vc::EventLog log;
    vc::VosselCall call = start(log.callback());
    // The wait comes before the events are taken, because events are still being added while the
    // call runs.
    const std::int32_t status = call.wait();
    auto events = log.take();
    std::string message;
    for (const auto& e : events) {
      // The completion event carries the engine's error text, which makes the failure below
      // readable; it stays empty when there is none.
      if (const auto* done = vc::completion_of(e)) message = done->message.value_or("");
    }
    EXPECT_EQ(status, 0) << what << ": " << message;
    return events;
  }

  ::vossel::repository::CallOutcome engine_call(asio::awaitable<::vossel::repository::CallOutcome> aw) {
    // The context travels with the coroutine, as the pool may resume it on either of its two
    // threads.
    auto context = std::make_shared<::vossel::storage::ExecutionContext>();
    context->local_only = true;
    asio::thread_pool pool(2);
    auto future = asio::co_spawn(
        pool,
        ::vossel::storage::carry_detail::run_with_context<::vossel::repository::CallOutcome>(context, std::move(aw)),
        asio::use_future);
    // Blocks until the coroutine has ended, and throws here if it threw. Locals that a caller lent
    // to the coroutine therefore stay valid for the whole call.
    auto outcome = future.get();
    pool.join();
    return outcome;
  }

  void commit_files(const std::map<std::string, std::string>& files, const std::string& message) {
    for (const auto& [name, text] : files) ::vossel::testing::write_file(work / name, text);
    run_ok("stage", [&](vc::VosselEventCallback cb) {
      // Stages the whole working copy and not just the files written above, so other changes
      // already lying there go into the commit too.
      return vc::file::stage(local_globals(), vc::file::VosselFileStageArgs{{work.string()}, 1, 0}, cb);
    });
    run_ok("commit", [&](vc::VosselEventCallback cb) {
      return vc::revision::commit(local_globals(), vc::revision::VosselRevisionCommitArgs{.message = message}, cb);
    });
  }

  void switch_to(const std::string& branch) {
    ::vossel::sync::VosselBranchSwitchArgs to;
    to.branch = branch;
    // The coroutine is handed `to` and the path, and both outlive it because engine_call returns
    // only after it has ended.
    auto switched = engine_call(
        ::vossel::branch_switch::switch_branch_call(to, work, vc::detail::local_sync_services()));
    ASSERT_TRUE(switched.ok()) << switched.message.value_or("");
  }

  // "main" and "feature" change on top of one base; left on "main".
  void diverge(const std::map<std::string, std::string>& on_feature,
               const std::map<std::string, std::string>& on_main) {
    // A fatal assertion leaves only the helper it stands in; the wrapper makes this function stop
    // as well. The base has three lines, so both sides can change the middle one.
    ASSERT_NO_FATAL_FAILURE(commit_files({{"a.txt", "one\ntwo\nthree\n"}}, "base"));
    // No switch follows the creation, although the next commit is meant for "feature": the
    // creation is relied on to leave the working copy on the new branch.
    auto created = engine_call(
        ::vossel::branch::create(::vossel::branch::VosselBranchCreateArgs{"feature", "", std::nullopt}, work));
    ASSERT_TRUE(created.ok()) << created.message.value_or("");
    ASSERT_NO_FATAL_FAILURE(commit_files(on_feature, "on feature"));
    // Has to come after the feature commit and before the main one, or both changes would lie on
    // one branch.
    ASSERT_NO_FATAL_FAILURE(switch_to("main"));
    ASSERT_NO_FATAL_FAILURE(commit_files(on_main, "on main"));
  }

  // A merge of "feature" into "main" that stops on a conflict in a.txt
  // (and brings b.txt from the feature branch).
  void conflicted_merge() {
    // Both sides replace the middle line "two", one with "feature" and one with "main", which
    // cannot be merged. b.txt exists on one side only and causes no conflict, so the count below
    // is 1.
    ASSERT_NO_FATAL_FAILURE(diverge({{"a.txt", "one\nfeature\nthree\n"}, {"b.txt", "feature\n"}},
                                    {{"a.txt", "one\nmain\nthree\n"}}));
    ASSERT_EQ(merge_without_commit(), 1u) << "the merge stops on a.txt";
  }

  // Merges "feature" into "main" and leaves the result uncommitted; the
  // number of conflicted paths.
  std::size_t merge_without_commit() {
    auto merged = run_ok("merge", [&](vc::VosselEventCallback cb) {
      // With no_commit the merge stays open in the working copy, which is the state the flows
      // under test start from.
      return vc::branch::merge_start(local_globals(),
                                     {.branch = "feature", .message = "merge feature", .no_commit = 1,
                                      .ignore_links = 1},
                                     cb);
    });
    std::size_t conflicts = 0;
    // One event of this kind is counted for each conflicted path; the sum is the return value, 0
    // for a merge without conflicts.
    for (const auto& e : merged) conflicts += e.kind == 29 ? 1 : 0;
    // Drops what was logged while the history was built, so a test can compare the records with
    // its own calls alone.
    records->clear();
    return conflicts;
  }

  std::string read(const std::string& name) const { return ::vossel::testing::read_file(work / name); }

  // Lets a test check how often a flow asked for a head.
  int head_resolutions = 0;
  // A test has to set this before a flow resolves "HEAD"; it does not follow the commits made by
  // commit_files.
  std::string head_revision;
};

}  // namespace tw2::vossel::resolve_test
