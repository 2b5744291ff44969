#include "tw2/vossel/offline.hpp"
#include "tw2/vossel_service/project_opener.hpp"

#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "tw2/logging/event.hpp"
#include "tw2/vossel_service/branch_lookups.hpp"
#include "tw2/vossel_service/engine_load_providers.hpp"
#include "tw2/vossel_service/engine_sign_in_queries.hpp"
#include "tw2/vossel_service/sign_in_retry.hpp"
#include "tw2/vossel_service/tree_load.hpp"
#include "tw2/vossel_service/vossel_snapshot.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

template <class Hook>
asio::awaitable<std::expected<bool, vcs::VcsError>> run_signalling_hook(std::shared_ptr<const Hook> hook,
                                                                        std::shared_ptr<SignInSignal> signal,
                                                                        bool flag) {
  auto result = co_await (*hook)(flag);
  if (result && *result) signal->fire();
  co_return result;
}

// The service's remote-heads refresh inside its sign-in retry, as the
// notification loop awaits it.
asio::awaitable<std::expected<void, vcs::VcsError>> refresh_heads_of(std::shared_ptr<VosselService> service) {
  auto provider = service->provider();
  auto queries = service->sign_in_queries();
  if (!provider || !queries) co_return std::unexpected(vcs::VcsError::internal("vossel service: no engine calls"));
  RemoteBranchLister lister = [provider] { return remote_branches_of(provider); };
  auto refreshing = refresh_remote_heads(*service, *queries, std::move(lister));
  auto refreshed = co_await std::move(refreshing);
  co_return refreshed;
}

void start_pending_replays(VosselServiceOpening& opening) {
  if (!opening.pending_promotions) return;
  auto pending = opening.pending_promotions();
  if (!pending) {
    logging::log(logging::Level::Warn, "app", "vossel: pending promotions unreadable",
                 {{"repo", opening.root.string()}, {"error", pending.error()}});
    return;
  }
  for (PendingReplay& replay : *pending) {
    if (!replay) continue;
    if (opening.start_replay)
      opening.start_replay(std::move(replay));
    else
      std::thread(std::move(replay)).detach();
  }
}

}  // namespace

LoginHook signalling_login_hook(LoginHook hook, std::shared_ptr<SignInSignal> signal) {
  if (!hook) return {};
  auto shared = std::make_shared<const LoginHook>(std::move(hook));
  return [shared, signal](bool after_failure) { return run_signalling_hook(shared, signal, after_failure); };
}

AuthHook signalling_auth_hook(AuthHook hook, std::shared_ptr<SignInSignal> signal) {
  if (!hook) return {};
  auto shared = std::make_shared<const AuthHook>(std::move(hook));
  return [shared, signal](bool force) { return run_signalling_hook(shared, signal, force); };
}

asio::awaitable<std::expected<OpenedVosselService, std::string>> open_vossel_service(VosselServiceOpening opening) {
  if (!opening.environment) opening.environment = new_engine_globals_with_product();
  auto state = opening.state ? std::move(opening.state) : std::make_shared<VosselState>(opening.root);
  auto service = std::make_shared<VosselService>(state, opening.environment);
  if (!opening.closing) opening.closing = std::make_shared<ProjectClosing>();
  if (!opening.providers)
    opening.providers = std::make_shared<EngineLoadProviders>(opening.root, opening.environment, opening.closing);
  if (!opening.provider)
    opening.provider = std::make_shared<EngineProvider>(opening.root, opening.environment, opening.closing);
  if (!opening.queries) opening.queries = std::make_shared<EngineSignInQueries>();
  service->set_load_providers(opening.providers);
  service->set_engine_calls(opening.provider, opening.queries);
  for (auto& hook : opening.commit_hooks)
    if (hook) service->add_commit_hook(std::move(hook));
  service->set_login_hook(signalling_login_hook(std::move(opening.login_hook), service->sign_in_signal()));
  if (opening.auth_hook)
    service->set_auth_hook(signalling_auth_hook(std::move(*opening.auth_hook), service->sign_in_signal()));

  OpenedVosselService opened{service, opening.providers, false, opening.closing, nullptr};
  if (!opening.data_dir.empty()) {
    // The snapshot's read and decode take about as long as the engine's
    // listing and status, which the background load waits for next.
    std::error_code ec;
    if (std::filesystem::exists(vossel_snapshot_path(opening.data_dir, opening.project), ec))
      opened.early = EarlyEngineReads::start(service, opening.providers);
    opened.from_snapshot = restore_vossel_snapshot(*state, opening.data_dir, opening.project);
  }
  if (!opened.from_snapshot) {
    std::expected<TreeListingRead, vcs::VcsError> listed;
    if (opened.early) {
      listed = co_await opened.early->take_listing();
    } else {
      listed = co_await read_tree_listing(*service, *opening.providers, state->tree.begin_load());
      // The background load's status needs the engine next: it starts now
      // and runs while the tree is built from the listing.
      if (listed) opened.early = EarlyEngineReads::start_status(service, opening.providers);
    }
    std::expected<void, vcs::VcsError> tree;
    if (listed) {
      auto finishing = finish_tree_load(*service, std::move(*listed));
      tree = co_await std::move(finishing);
    } else {
      tree = std::unexpected(std::move(listed.error()));
    }
    // Nothing of a project that cannot be read stays open: the caller holds
    // the only references, and they go with this frame.
    if (!tree) {
      // The early status holds the service until it is read.
      if (opened.early) (void)co_await opened.early->take_status();
      co_return std::unexpected(tree.error().display());
    }
    // The tree just stored is the revision's: the background load publishes
    // it rather than listing it again.
    if (opened.early) opened.early->note_tree_loaded();
  }
  start_pending_replays(opening);
  co_return opened;
}

VosselProjectTasks::VosselProjectTasks(OpenedVosselService opened, SlicePublisher publish,
                                       std::optional<asio::any_io_executor> executor)
    : opened_(std::move(opened)), publish_(std::move(publish)) {
  if (executor) {
    executor_ = *executor;
  } else {
    own_thread_ = std::make_unique<asio::thread_pool>(1);
    executor_ = own_thread_->get_executor();
  }
  if (!publish_) publish_ = [](SliceKind) {};
}

VosselProjectTasks::~VosselProjectTasks() {
  stop();
  if (own_thread_) own_thread_->join();
}

void VosselProjectTasks::track(std::future<void> task) {
  // Finished tasks leave the list as new ones come, so it stays short.
  std::erase_if(tasks_, [](std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  tasks_.push_back(std::move(task));
}

void VosselProjectTasks::start_background_loads() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  auto work = run_background_loads(opened_.service, opened_.providers, publish_, std::exchange(opened_.early, nullptr));
  track(asio::co_spawn(asio::make_strand(executor_), std::move(work), asio::use_future));
}

void VosselProjectTasks::start_notifications(NotificationLoopDeps deps, NotificationLoopTiming timing) {
  std::lock_guard lock(mutex_);
  if (stopped_ || notifying_) return;
  notifying_ = true;
  deps.service = opened_.service;
  deps.providers = opened_.providers;
  deps.gate = gate_;
  if (!deps.refresh_remote_heads) deps.refresh_remote_heads = [service = opened_.service] { return refresh_heads_of(service); };
  auto work = run_project_notifications(std::move(timing), std::move(deps), token_);
  track(asio::co_spawn(asio::make_strand(executor_), std::move(work), asio::use_future));
}

void VosselProjectTasks::refresh_after_watcher_batch(WatcherBatch batch) {
  // The project's own writes are not news to it.
  if (opened_.service->guard_provider().alive() > 0) return;
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  auto work = refresh_after_fs_events(opened_.service, opened_.providers, gate_, std::move(batch), publish_);
  track(asio::co_spawn(asio::make_strand(executor_), std::move(work), asio::use_future));
}

WatcherBatch watcher_batch_from(const vcs::WatchBatch& batch) {
  WatcherBatch out;
  out.paths.assign(batch.changed.paths.begin(), batch.changed.paths.end());
  out.rescan = batch.changed.overflowed || batch.structural.overflowed;
  return out;
}

std::expected<void, std::string> VosselProjectTasks::start_watcher() {
  static_assert(std::is_same_v<std::atomic<std::size_t>, vcs::WatchSuppressionCounter>);
  std::lock_guard lock(mutex_);
  if (stopped_ || watcher_) return {};
  const std::filesystem::path root = opened_.service->root();
  vcs::WatchConfig config;
  config.root = tw2::vossel::repository_state_folder(root).value_or(root / ".vossel");
  config.state_files = {"current", "staged", "view"};
  // The handler holds only shared parts: its tasks may outlive these tasks.
  vcs::WatchHandler handler = [service = opened_.service, providers = opened_.providers, gate = gate_,
                               publish = publish_](vcs::WatchBatch batch) {
    return refresh_after_fs_events(service, providers, gate, watcher_batch_from(batch), publish);
  };
  auto started = vcs::start_project_watcher(root, std::move(config), std::move(handler),
                                            opened_.service->guard_provider().counter(), executor_);
  if (!started) return std::unexpected(started.error().message());
  watcher_.emplace(std::move(*started));
  return {};
}

void VosselProjectTasks::stop() {
  std::vector<std::future<void>> tasks;
  std::optional<vcs::ProjectWatcher> watcher;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    tasks.swap(tasks_);
    watcher.swap(watcher_);
  }
  watcher.reset();
  token_.cancel();
  // A reload the loop is in may wait on a server that stopped answering.
  if (opened_.closing) opened_.closing->close();
  // The loads run to their end, unless one waits on a server that is gone:
  // past the grace, the rest are cancelled.
  const auto grace_end = std::chrono::steady_clock::now() + kStopGrace;
  for (auto& task : tasks) {
    if (task.wait_until(grace_end) == std::future_status::ready) continue;
    if (opened_.closing) opened_.closing->abandon();
    break;
  }
  for (auto& task : tasks) {
    // A task's failure is its own; stopping only waits for it.
    try {
      task.get();
    } catch (const std::exception& e) {
      logging::log(logging::Level::Warn, "app", "vossel: a project task failed",
                   {{"repo", opened_.service->root().string()}, {"error", std::string(e.what())}});
    }
  }
}

}  // namespace tw2::vossel_service
