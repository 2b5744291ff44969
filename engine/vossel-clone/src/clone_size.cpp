/*
 * Sums the files and bytes of a tree, optionally through a filter, and can then read the file
 * metadata so that it is kept for offline work. The work runs as a detached coroutine that shares
 * one block with the SubtreeSizeTask handle: the abort source, the result under its lock, and the
 * notification that it has ended. The result is stored before the waiters are woken and stays in
 * the block, so several callers can each receive a copy.
 */
#include "vossel/clone/clone_size.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "vossel/base/log_sink.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/state/fragment_collection.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/storage/wake_all_notification.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::clone {

struct SubtreeSizeTask::Shared {
  base::CancelSource abort;
  std::mutex lock;
  // Empty while the task runs, and set once at its end.
  std::optional<CloneResult<SubtreeSizes>> result;  // guarded by lock
  storage::WakeAllNotification ended;
};

namespace {

constexpr std::string_view kOfflineCacheContext = "Failed to cache file metadata for working offline";

// A folder still to be visited. The default value stands for the root, with an empty path and the
// filter's starting position.
struct SizeFolder {
  state::NodeId node = state::ROOT_NODE;
  // Filled only when a filter is applied; otherwise it stays empty, as nothing reads it.
  std::string path;
  filter::FilterPosition position;
};

asio::awaitable<void> run_subtree_size_task(std::shared_ptr<SubtreeSizeTask::Shared> shared, state::SharedState state,
                                            std::shared_ptr<const state::StoreAccess> access,
                                            std::shared_ptr<const filter::RepositoryFilter> filter, bool filtered,
                                            bool cache_offline) {
  // The state and its access are passed as copies because the offline step below still needs them.
  auto sizes = co_await calculate_subtree_sizes(state, access, std::move(filter), filtered, shared->abort.token());
  if (cache_offline) {
    // A tree that cannot be summed cannot be cached either.
    if (!sizes) {
      sizes = std::unexpected(std::move(sizes).error().context(std::string(kOfflineCacheContext)));
    } else {
      auto cached = co_await cache_file_metadata_for_offline(std::move(state), std::move(access));
      // A failed caching step replaces sizes that were computed successfully, so the caller gets
      // either both parts of the work or an error.
      if (!cached) sizes = std::unexpected(std::move(cached).error());
    }
  }
  // Let go of the tree and its store before the result is given: whoever
  // waits for the task may take the store's folder away once it has it.
  state.reset();
  access.reset();
  {
    // The lock is held only for the store and is free again before the waiters are woken, since
    // each of them takes it to read the result.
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
  // A filter without rules is treated as no filter, which saves building a path for each child.
  const bool use_filter = filtered && filter && filter->has_rules();
  if (base::log_enabled(base::kLogInfo))
    base::emit_vossel_log_message(base::kLogInfo, kCloneLogTarget,
                                  filtered ? "Calculating filtered size" : "Calculating local size");
  SubtreeSizes sizes;
  // An explicit stack replaces recursion, so a deep tree does not deepen the chain of coroutines.
  // The visiting order does not affect the sums.
  std::vector<SizeFolder> pending{SizeFolder{}};
  while (!pending.empty()) {
    // Checked once per folder, so an abort takes effect when the next folder is taken up. It gives
    // an error and never a partial sum.
    if (cancel.is_cancelled()) co_return std::unexpected(CloneError::internal("Subtree size task aborted"));
    SizeFolder folder = std::move(pending.back());
    pending.pop_back();
    auto walk = co_await state::open_named_child_walk(*state, *access, folder.node);
    if (!walk) co_return std::unexpected(CloneError(std::move(walk).error()).context("Calculating subtree size"));
    for (;;) {
      auto child = co_await state::next_child_with_name(*walk);
      if (!child) co_return std::unexpected(CloneError(std::move(child).error()).context("Calculating subtree size"));
      // An empty child marks the end of this folder, not an error.
      if (!*child) break;
      const state::WalkChild& entry = **child;
      SizeFolder next{entry.id, {}, folder.position};
      if (use_filter) {
        // Children of the root get no leading slash: "src" first, then "src/main.c" inside it.
        next.path = folder.path.empty() ? entry.name : folder.path + "/" + entry.name;
        const auto step = filter::filter_admits_path(*filter, folder.position, path::vossel_path_value_from_str(next.path),
                                                     entry.node.is_directory(),
                                                     filter::kFilterIgnoreSet | filter::kFilterViewSet, true);
        // A refused directory is never put on the stack, so nothing below it is visited or
        // counted.
        if (step.decision != filter::kFilterAdmitted) continue;
        // The children of a directory are matched from the position reached here, not from the
        // root again.
        next.position = step.position;
      }
      // An entry that is neither a file nor a directory adds nothing to the sums.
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

asio::awaitable<CloneResult<void>> cache_file_metadata_for_offline(state::SharedState state,
                                                                   std::shared_ptr<const state::StoreAccess> access) {
  auto blocks = co_await state::list_file_metadata_block_addresses(*state, *access);
  if (!blocks) co_return std::unexpected(CloneError(std::move(blocks).error()).context(std::string(kOfflineCacheContext)));
  state::FragmentCollectionCounters counters;
  // The index goes to the collection call together with the block's hash, so a skipped entry still
  // takes up its number.
  for (std::uint32_t index = 0; index < blocks->size(); ++index) {
    const state::Hash32 block = (*blocks)[index].hash;
    if (block == state::Hash32{}) continue;
    // Reading the block and its blobs keeps them. What the blobs name is
    // read whole by its hash, which fetches its pieces; a piece itself
    // (non-zero tail) comes with its record.
    auto named = co_await state::collect_file_metadata_blob_addresses(*state, *access, index, block, std::nullopt,
                                                                      state::FragmentCollectionMode::KeepAll, counters);
    if (!named) co_return std::unexpected(CloneError(std::move(named).error()).context(std::string(kOfflineCacheContext)));
    for (const state::FragmentAddress& address : *named) {
      if (address.hash == state::Hash32{} || address.tail != storage::Id16{}) continue;
      // The content is not used here; the read is made for its effect on the store, and only its
      // failure matters.
      auto read = co_await state::poll_read_immutable_data(*access, address.hash, std::nullopt);
      if (!read) co_return std::unexpected(CloneError(std::move(read).error()).context(std::string(kOfflineCacheContext)));
    }
  }
  co_return CloneResult<void>{};
}

asio::awaitable<CloneResult<SubtreeSizes>> SubtreeSizeTask::result() const {
  for (;;) {
    // Registered before the result is checked. Were it done after, a task ending between the check
    // and the wait would send its notification unseen, and this caller could wait for good.
    auto registration = shared_->ended.register_waiter();
    {
      std::lock_guard guard(shared_->lock);
      // Copied and not moved, so that other callers, and later calls, find the result still there.
      if (shared_->result) co_return *shared_->result;
    }
    // After a wake the loop goes round and reads the result under the lock. A wait that ends
    // without a wake is reported as an abort.
    const bool woken = co_await shared_->ended.wait(registration);
    if (!woken) co_return std::unexpected(CloneError::internal("Subtree size task aborted"));
  }
}

// Only the summing looks at this signal. Once that part has ended, an abort changes nothing and
// the offline step runs to its end.
void SubtreeSizeTask::abort() const { shared_->abort.cancel(); }

SubtreeSizeTask spawn_subtree_size_task(asio::any_io_executor executor, state::SharedState state,
                                        std::shared_ptr<const state::StoreAccess> access,
                                        std::shared_ptr<const filter::RepositoryFilter> filter, bool filtered,
                                        bool cache_offline) {
  // The coroutine and the returned handle each own a share of this block, so it stays valid for
  // whichever of them lasts longer.
  auto shared = std::make_shared<SubtreeSizeTask::Shared>();
  asio::co_spawn(executor,
                 run_subtree_size_task(shared, std::move(state), std::move(access), std::move(filter), filtered,
                                       cache_offline),
                 asio::detached);
  return SubtreeSizeTask(std::move(shared));
}

}  // namespace vossel::clone
