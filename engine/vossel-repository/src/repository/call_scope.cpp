#include "vossel/repository/call_scope.hpp"

#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/store/task_join.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

asio::awaitable<RepositoryResult<void>> flush_repository_stores(store_handles::RepositoryStores stores,
                                                                std::string_view context) {
  // The immutable store first: the mutable store's anchors and branch heads
  // name states held there, and a process killed between the two flushes
  // must not leave a durable record naming a state that never reached disk.
  // The mutable store's first levels name no record, so they are written
  // meanwhile, and its flush then waits on its bucket files alone.
  auto levels = std::make_shared<store::TaskJoin>();
  store::spawn_joined(co_await asio::this_coro::executor, levels,
                      storage::carry_execution_context(stores.mutable_store->write_first_levels()), nullptr);
  auto immutable_flushed = co_await stores.immutable->flush_store(1, 0);
  auto levels_written = co_await store::wait_joined(std::move(levels));
  if (!immutable_flushed)
    co_return std::unexpected(RepositoryError(std::move(immutable_flushed).error()).context(context));
  if (!levels_written) co_return std::unexpected(RepositoryError(std::move(levels_written).error()).context(context));
  auto mutable_flushed = co_await stores.mutable_store->flush(true, false);
  if (!mutable_flushed) co_return std::unexpected(RepositoryError(std::move(mutable_flushed).error()).context(context));
  co_return RepositoryResult<void>{};
}

asio::awaitable<RepositoryResult<std::weak_ptr<Repository>>> enter_repository_call_scope(SharedRepository repository) {
  std::weak_ptr<Repository> weak = repository;
  auto stores = repository->record->stores;
  repository.reset();
  auto flushed = co_await flush_repository_stores(std::move(stores), "Failed to flush the repository's stores");
  if (!flushed) co_return std::unexpected(std::move(flushed).error());
  co_return weak;
}

void release_repository_after_call(std::weak_ptr<Repository> repository) {
  if (repository.use_count() > 0)
    VOSSEL_LOG(base::kLogError, kCallLogTarget, "Repository has strong reference remaining after completion");
  repository.reset();
}

}  // namespace vossel::repository
