#include "vossel/repository/file_probe.hpp"

#include "vossel/write/stored_fragment.hpp"

namespace vossel::repository {

write::StoredContentSource stored_content_source_of(const Repository& repository) {
  write::StoredContentSource source;
  source.store = repository.record->stores.immutable;
  source.partition = repository.ids.repository;
  // The connection the call's state reads use: a list the local store lacks
  // is fetched from it instead of re-chunking the file.
  if (repository.access) source.session = repository.access->connection;
  return source;
}

std::shared_ptr<state_data::FileProbe> make_file_probe(const Repository& repository) {
  auto probe = std::make_shared<state_data::FileProbe>();
  probe->records = modified_time_repository_of(repository);
  probe->compare = state_data::stored_content_comparer(stored_content_source_of(repository), repository.working_tree);
  return probe;
}

state::ModifiedTimeRepository modified_time_repository_of(const Repository& repository) {
  state::ModifiedTimeRepository times;
  times.store = repository.record->stores.mutable_store;
  times.partition = repository.ids.repository;
  times.cache = std::make_shared<state::RecordsCache>();
  times.engine_dir = repository.engine_folder;
  times.table = repository.modified_time_table;
  return times;
}

asio::awaitable<void> store_operation_modified_times(working_copy::FilesystemOperation& operation,
                                                     const state::ModifiedTimeRepository& times,
                                                     std::optional<std::uint64_t> read_from) {
  auto settled = [read_from](std::uint64_t time) { return !read_from || time < *read_from; };
  state::RecordsStore pending;
  for (const auto& [key, time] : operation.modified_time_records.take_full())
    if (settled(time)) pending.push_store_write(key, time);
  for (const auto& [key, time] : operation.modified_time_records.take_short())
    if (settled(time)) pending.push_cache_update(key, time);
  // A file recorded under its short key only leaves its repository-scoped
  // record from before stale: cleared, so the old time never answers again.
  for (const auto& key : operation.modified_time_records.take_combined()) pending.push_store_clear(key);
  for (const auto& [key, time] : operation.modified_time_records.take_bucket_file())
    if (settled(time)) pending.push_cache_update(key, time);
  co_await state::store_modified_time_records(times, pending);
}

}  // namespace vossel::repository
