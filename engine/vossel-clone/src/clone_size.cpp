#include "vossel/clone/clone_size.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "vossel/base/log_sink.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/storage/wake_all_notification.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::clone {

struct SubtreeSizeTask::Shared {
  base::CancelSource abort;
  std::mutex lock;
  std::optional<CloneResult<SubtreeSizes>> result;  // guarded by lock
  storage::WakeAllNotification ended;
};

namespace {

struct SizeFolder {
  state::NodeId node = state::ROOT_NODE;
  std::string path;
  filter::FilterPosition position;
};

asio::awaitable<void> run_subtree_size_task(std::shared_ptr<SubtreeSizeTask::Shared> shared, state::SharedState state,
                                            std::shared_ptr<const state::StoreAccess> access,
                                            std::shared_ptr<const filter::RepositoryFilter> filter, bool filtered) {
  auto sizes = co_await calculate_subtree_sizes(std::move(state), std::move(access), std::move(filter), filtered,
                                                shared->abort.token());
  {
    std::lock_guard guard(shared->lock);
    shared->result.emplace(std::move(sizes));
  }
  shared->ended.notify_waiters();
}

}  // namespace

asio::awaitable<CloneResult<SubtreeSizes>> calculate_subtree_sizes(state::SharedState state,
                                                                  std::shared_ptr<const state::StoreAccess> access,
                                                                  std::shared_ptr<const filter::RepositoryFilter> filter,
                                                                  bool filtered, base::CancelToken cancel) {
  const bool use_filter = filtered && filter && filter->has_rules();
  if (base::log_enabled(base::kLogInfo))
    base::emit_vossel_log_message(base::kLogInfo, kCloneLogTarget,
                                  filtered ? "Calculating filtered size" : "Calculating local size");
  SubtreeSizes sizes;
  std::vector<SizeFolder> pending{SizeFolder{}};
  while (!pending.empty()) {
    if (cancel.is_cancelled()) co_return std::unexpected(CloneError::internal("Subtree size task aborted"));
    SizeFolder folder = std::move(pending.back());
    pending.pop_back();
    auto walk = co_await state::open_named_child_walk(*state, *access, folder.node);
    if (!walk) co_return std::unexpected(CloneError(std::move(walk).error()).context("Calculating subtree size"));
    for (;;) {
      auto child = co_await state::next_child_with_name(*walk);
      if (!child) co_return std::unexpected(CloneError(std::move(child).error()).context("Calculating subtree size"));
      if (!*child) break;
      const state::WalkChild& entry = **child;
      SizeFolder next{entry.id, {}, folder.position};
      if (use_filter) {
        next.path = folder.path.empty() ? entry.name : folder.path + "/" + entry.name;
        const auto step = filter::filter_admits_path(*filter, folder.position, path::vossel_path_value_from_str(next.path),
                                                     entry.node.is_directory(),
                                                     filter::kFilterIgnoreSet | filter::kFilterViewSet, true);
        if (step.decision != filter::kFilterAdmitted) continue;
        next.position = step.position;
      }
      if (entry.node.is_file()) {
        ++sizes.files;
        sizes.bytes += entry.node.size;
      } else if (entry.node.is_directory()) {
        pending.push_back(std::move(next));
      }
    }
  }
  co_return sizes;
}

asio::awaitable<CloneResult<SubtreeSizes>> SubtreeSizeTask::result() const {
  for (;;) {
    auto registration = shared_->ended.register_waiter();
    {
      std::lock_guard guard(shared_->lock);
      if (shared_->result) co_return *shared_->result;
    }
    const bool woken = co_await shared_->ended.wait(registration);
    if (!woken) co_return std::unexpected(CloneError::internal("Subtree size task aborted"));
  }
}

void SubtreeSizeTask::abort() const { shared_->abort.cancel(); }

SubtreeSizeTask spawn_subtree_size_task(asio::any_io_executor executor, state::SharedState state,
                                        std::shared_ptr<const state::StoreAccess> access,
                                        std::shared_ptr<const filter::RepositoryFilter> filter, bool filtered) {
  auto shared = std::make_shared<SubtreeSizeTask::Shared>();
  asio::co_spawn(executor, run_subtree_size_task(shared, std::move(state), std::move(access), std::move(filter), filtered),
                 asio::detached);
  return SubtreeSizeTask(std::move(shared));
}

}  // namespace vossel::clone
