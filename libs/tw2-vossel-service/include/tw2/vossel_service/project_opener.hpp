#pragma once
// Opening a Vossel project: its service is built from the project's
// snapshot (or loaded afresh), and the project's own tasks then keep its
// state current without a user action: the background load once, the
// watcher refresh per batch of file events, and the server-notification task
// for as long as the project stays open.
//
// Threads: the tasks run on the executor given to `VosselProjectTasks` (one
// strand per task; the loads' engine calls block the thread they run on).
// `VosselProjectTasks` is thread-safe; its lock guards only the stop state
// and is never held across a wait or a call into the service.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "tw2/vcs/cancellation.hpp"
#include "tw2/vcs/project_id.hpp"
#include "tw2/vcs/project_watcher.hpp"
#include "tw2/vossel/service_hooks.hpp"
#include "tw2/vossel_service/background_loads.hpp"
#include "tw2/vossel_service/notification_loop.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/vossel_state.hpp"

namespace tw2::vossel_service {

// One piece of work an earlier run left pending, replayed in the background.
using PendingReplay = std::function<void()>;

struct VosselServiceOpening {
  std::filesystem::path root;
  // The application's data folder and the project's id name its snapshot;
  // an empty folder: no snapshot is read.
  std::filesystem::path data_dir;
  vcs::ProjectId project;
  SharedEngineEnvironment environment;  // null: the product's default
  // The project's state, new and empty, for hooks built before the
  // opening; null: a new one over `root`.
  SharedVosselState state;
  // The project's loads, engine calls and sign-in queries; null: the
  // engine's over `root` and `environment`.
  std::shared_ptr<VosselLoadProviders> providers;
  std::shared_ptr<VosselProvider> provider;
  std::shared_ptr<SignInQueries> queries;
  // Closed when the project's tasks stop (`VosselProjectTasks::stop`); the
  // engine provider made here runs its server listing under it, and a
  // provider given above should be built with it (provider_calls.hpp).
  // Null: a new one.
  SharedProjectClosing closing;
  // Installed always (none when empty).
  LoginHook login_hook;
  // Installed only when the application holds a Vossel sign-in state.
  std::optional<AuthHook> auth_hook;
  // The project's commit hooks (the thumbnail promotion among them), in order.
  std::vector<std::shared_ptr<vossel::CommitHook>> commit_hooks;
  // The promotions an earlier run left pending, oldest first, as one replay
  // each; read once the service is built (a failed read: none). None: no
  // reading.
  std::function<std::expected<std::vector<PendingReplay>, std::string>()> pending_promotions;
  // Starts one replay without awaiting it; none: a thread of its own.
  std::function<void(PendingReplay)> start_replay;
};

struct OpenedVosselService {
  std::shared_ptr<VosselService> service;
  std::shared_ptr<VosselLoadProviders> providers;
  bool from_snapshot = false;  // the state shown comes from the snapshot
  SharedProjectClosing closing;  // the opening's; null: none
  // The background load's listing and status, started before the snapshot
  // was read, or its status alone, started as the opening's own listing
  // came back; taken by the first background load. Null: none started.
  std::shared_ptr<EarlyEngineReads> early;
};

// Builds the project's service. When a snapshot file is there, the
// background load's listing and status start first (`early`; the opening
// does not wait for them). A usable snapshot fills the slots and the
// remote heads and sets `loading_from_cache`; without one the tree is loaded
// first (from the early listing when one was started, else from a listing of
// its own, after which the background load's status starts while the tree is
// built), and the background load publishes that tree without listing again.
// When the tree load fails the opening fails with the error's display text:
// the service and everything built for it are released, and no pending
// promotion is started. Each installed hook fires the service's
// sign-in signal when it reports new credentials. Last, each pending
// promotion's replay is started, oldest first; none is awaited.
asio::awaitable<std::expected<OpenedVosselService, std::string>> open_vossel_service(VosselServiceOpening opening);

// The hook, firing `signal` whenever it succeeds with `true`.
LoginHook signalling_login_hook(LoginHook hook, std::shared_ptr<SignInSignal> signal);
AuthHook signalling_auth_hook(AuthHook hook, std::shared_ptr<SignInSignal> signal);

// The project's own tasks. Holds the service until every task has ended.
class VosselProjectTasks {
 public:
  // Runs its tasks on `executor`; none: on a thread of its own.
  VosselProjectTasks(OpenedVosselService opened, SlicePublisher publish,
                     std::optional<asio::any_io_executor> executor = std::nullopt);
  VosselProjectTasks(const VosselProjectTasks&) = delete;
  VosselProjectTasks& operator=(const VosselProjectTasks&) = delete;
  // Stops and waits for the tasks.
  ~VosselProjectTasks();

  // Once per opening: tree, changes, history, branches, then the file sizes;
  // the first takes the opening's early listing and status.
  void start_background_loads();
  // The notification task; `deps`' service, providers and gate are filled in
  // with the project's, and an empty remote-heads refresh becomes the
  // service's (the server listing inside the sign-in retry). A second start
  // while one runs does nothing. The change and connection listeners are the
  // caller's (state_event_listener over the same publisher).
  void start_notifications(NotificationLoopDeps deps = {}, NotificationLoopTiming timing = {});
  // One watcher refresh for the batch (refreshes may overlap). Skipped while
  // one of the project's own writes holds an operation guard.
  void refresh_after_watcher_batch(WatcherBatch batch);
  // Starts the project's file watcher (the engine folder's "current",
  // "staged" and "view" count as state files; events are ignored while an
  // operation guard lives); each batch starts a watcher refresh. The watcher
  // stops with `stop`. Fails when the platform watcher cannot start.
  std::expected<void, std::string> start_watcher();
  // Ends the notification task and the watcher, closes the project's
  // `closing`, and waits for every task started so far (refreshes started
  // by the watcher run to their end on their own). Tasks already running a
  // local load finish it first; a server listing that waits on a server
  // that stopped answering ends with `Cancelled` instead of being waited
  // out. Tasks not done within `kStopGrace` (a load that waits on a server
  // that is gone) have the closing abandoned: their calls end with
  // `Cancelled`. Later starts do nothing. Never call it from a task on the
  // tasks' executor.
  void stop();
  static constexpr std::chrono::seconds kStopGrace{5};

  const std::shared_ptr<VosselService>& service() const { return opened_.service; }

 private:
  void track(std::future<void> task);

  OpenedVosselService opened_;
  SlicePublisher publish_;
  std::shared_ptr<BranchLoadGate> gate_ = std::make_shared<BranchLoadGate>();
  std::unique_ptr<asio::thread_pool> own_thread_;
  asio::any_io_executor executor_;
  vcs::CancellationToken token_;
  std::mutex mutex_;
  bool stopped_ = false;             // guarded by mutex_
  bool notifying_ = false;           // guarded by mutex_
  std::vector<std::future<void>> tasks_;  // guarded by mutex_
  std::optional<vcs::ProjectWatcher> watcher_;  // guarded by mutex_
};

// The watcher's batch as the refresh takes it: every changed path, and a
// rescan when either path set overflowed.
WatcherBatch watcher_batch_from(const vcs::WatchBatch& batch);

}  // namespace tw2::vossel_service
