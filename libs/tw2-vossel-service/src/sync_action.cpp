#include "tw2/vossel_service/sync_action.hpp"

#include <algorithm>
#include <future>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tw2/logging/event.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

using LoadResult = std::expected<void, vcs::VcsError>;

// Side by side: the tree load on a thread (and executor) of its own, the
// changes load on the caller's. The loads' engine calls block inline and
// each takes the project's work for itself, so the caller must hold none
// of it here. Both are awaited before either result is looked at; the tree
// load is joined even when the changes load throws, as it uses the
// caller's service and loads.
asio::awaitable<std::pair<LoadResult, LoadResult>> load_tree_and_changes(VosselService& service,
                                                                         VosselLoadProviders& loads) {
  auto tree = std::async(std::launch::async, [&service, &loads] {
    asio::io_context io;
    auto done = asio::co_spawn(io, load_tree(service, loads), asio::use_future);
    io.run();
    return done.get();
  });
  auto changes = co_await load_changes(service, loads, true);
  co_return std::pair<LoadResult, LoadResult>{tree.get(), std::move(changes)};
}

}  // namespace

asio::awaitable<std::expected<VosselSyncResult, vcs::VcsError>> service_sync_action(SyncContext c) {
  auto status = co_await c.sync.working_copy_status();
  if (!status) co_return std::unexpected(std::move(status.error()));
  const bool conflicted = std::any_of(status->entries.begin(), status->entries.end(),
                                      [](const VosselStatusEntry& e) { return e.status == VosselFileStatus::Conflicted; });
  if (status->merge_in_progress || conflicted)
    co_return std::unexpected(vcs::VcsError(vcs::vcs_errors::MergeInProgress{}));

  std::expected<VosselSyncResult, vcs::VcsError> pulled;
  {
    auto guard = c.service.operation_guard();
    pulled = co_await c.sync.sync();
  }
  if (!pulled) co_return pulled;

  vcs::try_send_progress(c.progress, vcs::progress_updates::Cancelable{false});
  vcs::try_send_progress(c.progress, vcs::progress_updates::Message{"Updating workspace…"});
  if (pulled->conflicts != 0)
    c.service.set_active_op(ActiveOp{ActiveOp::Kind::Sync, {}, {}});
  else
    c.service.clear_active_op();

  RemoteBranchLister lister = [&sync = c.sync]() { return sync.remote_branches(); };
  auto heads = co_await refresh_remote_heads(c.service, c.queries, lister);
  if (!heads)
    logging::log(logging::Level::Warn, "app", "vossel: refresh_remote_heads after pull failed",
                 {{"error", heads.error().display()}});

  auto [tree, changes] = co_await load_tree_and_changes(c.service, c.loads);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  if (!changes) co_return std::unexpected(std::move(changes.error()));
  auto history = co_await load_history(c.service, c.loads);
  if (!history) co_return std::unexpected(std::move(history.error()));
  co_return pulled;
}

asio::awaitable<std::expected<VosselSyncResult, vcs::VcsError>> sync_vossel_project(SyncContext c) {
  EngineOperation<VosselSyncResult> attempt = [c]() { return service_sync_action(c); };
  auto done = co_await retry_after_auth_refresh<VosselSyncResult>(c.service, c.queries, RetryInstance::Sync, attempt);
  co_return done;
}

}  // namespace tw2::vossel_service
