#include "vossel/repository/call_scope.hpp"

#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/state/modified_time_records.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

asio::awaitable<RepositoryResult<void>> flush_repository_stores(store_handles::RepositoryStores stores,
                                                                std::string_view context) {
  // The mutable store's anchors and branch heads name states held in the
  // immutable store: a process killed between the two flushes must not leave
  // a durable record naming a state that never reached disk. So no record
  // file takes its name before the immutable flush succeeded; the files are
  // written and synced meanwhile.
  auto flushed = co_await stores.mutable_store->flush_behind(stores.immutable);
  if (!flushed) co_return std::unexpected(RepositoryError(std::move(flushed).error()).context(context));
  co_return RepositoryResult<void>{};
}

asio::awaitable<void> write_call_modified_time_records(const Repository& repository) {
  // A dry run leaves the disk as it found it; a call with the records off
  // keeps none.
  const auto context = storage::try_current_execution_context();
  if (context && (context->dry_run || context->records_off)) co_return;
  auto writing = state::write_modified_time_records(repository.modified_time_table);
  co_await std::move(writing);
}

asio::awaitable<RepositoryResult<std::weak_ptr<Repository>>> enter_repository_call_scope(SharedRepository repository) {
  auto writing = write_call_modified_time_records(*repository);
  co_await std::move(writing);
  std::weak_ptr<Repository> weak = repository;
  auto stores = repository->record->stores;
  repository.reset();
  auto flushed = co_await flush_repository_stores(std::move(stores), "Failed to flush stores to disk");
  if (!flushed) co_return std::unexpected(std::move(flushed).error());
  co_return weak;
}

void release_repository_after_call(std::weak_ptr<Repository> repository) {
  if (repository.use_count() > 0)
    VOSSEL_LOG(base::kLogError, kCallLogTarget, "Repository has strong reference remaining after completion");
  repository.reset();
}

}  // namespace vossel::repository
