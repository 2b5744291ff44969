#pragma once
// A real engine repository in a temporary folder, a service that records
// what the change operations ask of it, and stand-ins for the engine calls
// that tests replace (unstage, stage-move, branch create, switch and reset;
// branch list), installed for one test.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tw2/vossel/change_engine_entries.hpp"
#include "tw2/vossel/change_push.hpp"
#include "tw2/vossel/read_branch_reload.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel/read_status.hpp"
#include "tw2/vossel/service_hooks.hpp"
#include "vossel/client/call.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/client/storage.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/testing/env_guard.hpp"
#include "vossel/testing/temp_dir.hpp"
#include "vossel/testing/test_support.hpp"

namespace tw2::vossel::change_test {

namespace fs = std::filesystem;
namespace client = ::vossel::client;
using change_engine::MissingEngineOperation;

// A call that resolved at once with `status` and `events` (completion last).
inline client::VosselCall resolved_call(const client::VosselEventCallback& callback, std::int32_t status,
                                        std::vector<client::VosselEvent> events = {}, std::string message = {}) {
  for (auto& event : events) callback(event);
  std::optional<std::string> text;
  if (!message.empty()) text = message;
  callback(client::VosselEvent{client::kCompletionEventKind, client::VosselCallResult{status, text, {}}});
  std::promise<std::int32_t> done;
  done.set_value(status);
  return client::VosselCall(done.get_future().share());
}

// What the stand-ins saw: the operation and its argument record.
struct EngineCallRecord {
  MissingEngineOperation operation;
  client::VosselGlobals globals;
  std::any arguments;
};

class StandInEntries {
 public:
  using Behaviour = std::function<client::VosselCall(const EngineCallRecord&, client::VosselEventCallback)>;

  StandInEntries() {
    for (auto op : {MissingEngineOperation::FileUnstage, MissingEngineOperation::FileStageMove,
                    MissingEngineOperation::BranchCreate, MissingEngineOperation::BranchSwitch,
                    MissingEngineOperation::BranchReset}) {
      change_engine::install_missing_engine_entry(op, [this, op](client::VosselGlobals g, std::any a,
                                                                 client::VosselEventCallback cb) {
        EngineCallRecord record{op, std::move(g), std::move(a)};
        Behaviour behaviour;
        {
          std::lock_guard lock(mutex_);
          calls_.push_back(record);
          auto found = behaviours_.find(op);
          if (found != behaviours_.end()) behaviour = found->second;
        }
        if (behaviour) return behaviour(record, std::move(cb));
        return resolved_call(cb, 0);
      });
    }
    install_branch_list_entry([](client::VosselGlobals, VosselBranchListArgs, client::VosselEventCallback cb) {
      return resolved_call(cb, 0);
    });
  }
  ~StandInEntries() {
    for (auto op : {MissingEngineOperation::FileUnstage, MissingEngineOperation::FileStageMove,
                    MissingEngineOperation::BranchCreate, MissingEngineOperation::BranchSwitch,
                    MissingEngineOperation::BranchReset}) {
      change_engine::install_missing_engine_entry(op, {});
    }
    install_branch_list_entry({});
  }

  void on(MissingEngineOperation op, Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    behaviours_[op] = std::move(behaviour);
  }
  std::vector<EngineCallRecord> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(MissingEngineOperation op) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.operation == op ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<EngineCallRecord> calls_;
  std::map<MissingEngineOperation, Behaviour> behaviours_;
};

class RecordingGuard final : public OperationGuard {
 public:
  explicit RecordingGuard(std::atomic<int>& live) : live_(live) { ++live_; }
  ~RecordingGuard() override { --live_; }

 private:
  std::atomic<int>& live_;
};

class RecordingHook final : public CommitHook {
 public:
  std::function<std::expected<void, vcs::VcsError>()> before;
  std::vector<std::string>& journal;
  std::string name;
  RecordingHook(std::vector<std::string>& j, std::string n) : journal(j), name(std::move(n)) {}
  std::expected<void, vcs::VcsError> before_commit(const CommitHookContext&) override {
    journal.push_back("before " + name);
    if (before) return before();
    return {};
  }
  std::expected<void, std::string> after_commit(const CommitHookContext&, const std::string&,
                                                const std::vector<std::string>&) override {
    journal.push_back("after " + name);
    return {};
  }
};

// Every member records its call in `journal`; results are settable.
class FakeService : public VosselServiceHooks {
 public:
  explicit FakeService(fs::path root) : root_(std::move(root)) {}

  fs::path root_;
  std::string identity = "tester";
  std::optional<std::string> app_user;
  mutable std::vector<std::string> journal;
  std::atomic<int> live_guards{0};
  int guards_taken = 0;
  std::optional<ActiveOperation> active;
  std::map<fs::path, fs::path> moves;
  std::function<void()> on_recorded_moves;
  std::function<void()> on_application_user;  // read just before the commit call
  std::vector<std::shared_ptr<CommitHook>> hooks;
  bool pull_state = true;
  std::expected<void, vcs::VcsError> changes_result{};
  std::expected<void, vcs::VcsError> state_result{};
  std::expected<void, vcs::VcsError> history_result{};
  std::expected<void, vcs::VcsError> checkout_result{};
  std::expected<std::string, vcs::VcsError> source_head = std::string();
  std::expected<std::optional<std::string>, vcs::VcsError> merge_base = std::optional<std::string>{};
  std::vector<std::vector<StateSlice>> published;
  std::vector<std::string> after_commit_paths;
  std::string after_commit_revision;

  fs::path repository_root() const override { return root_; }
  std::string engine_identity() const override { return identity; }
  std::string user_name() const override { return "user-name"; }
  std::optional<std::string> application_user() const override {
    if (on_application_user) on_application_user();
    return app_user;
  }
  std::unique_ptr<OperationGuard> operation_guard() override {
    ++guards_taken;
    return std::make_unique<RecordingGuard>(live_guards);
  }
  std::optional<ActiveOperation> active_operation() const override { return active; }
  void set_active_operation(ActiveOperation operation) override {
    journal.push_back("set_active");
    active = std::move(operation);
  }
  void clear_active_operation() override {
    journal.push_back("clear_active");
    active.reset();
  }
  std::expected<void, vcs::VcsError> load_changes(bool) override {
    journal.push_back("load_changes");
    return changes_result;
  }
  std::expected<void, vcs::VcsError> reload_service_state() override {
    journal.push_back("reload_state");
    return state_result;
  }
  std::expected<void, vcs::VcsError> reload_service_history() override {
    journal.push_back("reload_history");
    return history_result;
  }
  ChangesAndHistory load_changes_and_history(bool scan) override {
    auto changes = load_changes(scan);
    return {std::move(changes), reload_service_history()};
  }
  std::uint64_t begin_branch_load() override { return 0; }
  void update_branch_state(std::uint64_t, const std::vector<BranchInfo>&) override {
    journal.push_back("update_branches");
  }
  void publish_state_slices(const std::vector<StateSlice>& slices) override { published.push_back(slices); }
  std::map<fs::path, fs::path> recorded_disk_moves() const override {
    journal.push_back("recorded_moves");
    if (on_recorded_moves) on_recorded_moves();
    return moves;
  }
  std::map<std::string, std::string> remote_heads() const override { return {}; }
  std::expected<void, vcs::VcsError> refresh_remote_heads() override {
    journal.push_back("refresh_heads");
    return {};
  }
  bool has_pull_state() const override { return pull_state; }
  std::vector<std::shared_ptr<CommitHook>> commit_hooks() const override { return hooks; }
  std::expected<void, vcs::VcsError> run_after_commit_work(const CommitHookContext&, const std::string& revision,
                                                           const std::vector<std::string>& paths,
                                                           const LogScope&) override {
    journal.push_back("after_commit_work");
    after_commit_revision = revision;
    after_commit_paths = paths;
    return {};
  }
  std::vector<std::expected<void, std::string>> run_after_push_hooks(const std::vector<PushedRevision>&) override {
    journal.push_back("after_push");
    return {};
  }
  std::expected<void, vcs::VcsError> checkout_action(const std::string&, const LogScope&) override {
    journal.push_back("checkout_action");
    return checkout_result;
  }
  std::expected<std::string, vcs::VcsError> resolve_merge_source_head(const std::string&) override {
    journal.push_back("source_head");
    return source_head;
  }
  std::expected<std::optional<std::string>, vcs::VcsError> merge_base_of_revisions(const std::string&,
                                                                                   const std::string&) override {
    journal.push_back("merge_base");
    return merge_base;
  }
  std::expected<void, std::string> refresh_sign_in(const std::string&) override { return {}; }
};

// A real repository created offline in a temporary folder, with its own
// engine global folder.
struct ChangeRepository : ::testing::Test {
  ::vossel::testing::TempDir dir;
  ::vossel::testing::EnvGuard env;
  fs::path work;

  ChangeRepository() : work(dir / "work") { env.set("VOSSEL_GLOBAL_PATH", (dir / "global").string()); }

  client::VosselGlobals local_globals() const {
    client::VosselGlobals globals = client::globals_for(work.string(), "tester");
    globals.local = 1;
    return globals;
  }

  template <class Start>
  std::int32_t run_engine(Start start, std::vector<client::VosselEvent>* events = nullptr) {
    client::EventLog log;
    client::VosselCall call = start(log.callback());
    const std::int32_t status = call.wait();
    if (events) *events = log.take();
    return status;
  }

  // Store handles the flushes left closing in the background are drained
  // before the folder goes.
  void TearDown() override { client::storage::close_all_storage_handles(); }

  void SetUp() override {
    fs::create_directories(work);
    ASSERT_EQ(run_engine([&](client::VosselEventCallback cb) {
                return client::repository::create(local_globals(), client::repository::VosselRepositoryCreateArgs{}, cb);
              }),
              0);
  }

  // Stages everything and commits it; the new revision as hex.
  std::string commit_everything(const std::string& message, std::vector<std::string> paths = {}) {
    if (paths.empty()) paths.push_back(work.string());
    EXPECT_EQ(run_engine([&](client::VosselEventCallback cb) {
                return client::file::stage(local_globals(), client::file::VosselFileStageArgs{paths, 1, 0}, cb);
              }),
              0);
    std::vector<client::VosselEvent> events;
    EXPECT_EQ(run_engine([&](client::VosselEventCallback cb) {
                return client::revision::commit(local_globals(), client::revision::VosselRevisionCommitArgs{.message = message}, cb);
              }, &events),
              0);
    for (const auto& e : events) {
      if (const auto* c = e.payload_as<::vossel::storage::RevisionCommittedEvent>()) return hex_of_bytes(c->revision);
    }
    ADD_FAILURE() << "no revision event";
    return {};
  }

  BackendStatus status_now() {
    auto status = backend_status(BackendReadContext{work, "tester", LogScope{}}, true);
    EXPECT_TRUE(status.has_value()) << (status ? "" : status.error().display());
    return status ? *status : BackendStatus{};
  }

  std::map<std::string, bool> staged_paths() {
    std::map<std::string, bool> out;
    for (const auto& e : status_now().entries) if (e.staged) out[e.path] = true;
    return out;
  }
};

}  // namespace tw2::vossel::change_test
