/*
 * Helpers for committing a repository nested in a working folder: they compose its ignore filter,
 * place its modified-time records, and probe and store those times. The filter comes from the
 * nested folder's own ignore text, while the record key and the time store come from the top
 * repository. Both coroutines look at the execution context first, and in a dry run neither
 * reaches the time store.
 */
#include "vossel/commit/link_commit_working.hpp"

#include <utility>

#include "vossel/diff/filter_adapter.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/storage/execution_context.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

CommitOutcome<std::shared_ptr<const state::RepositoryFilter>> nested_repository_filter(
    const std::filesystem::path& folder) {
  // No view or instance rule file: those are the top repository's.
  auto rules = filter::compose_repository_filter(filter::read_working_copy_ignore_text(folder), {}, {});
  if (!rules) return std::unexpected(CommitError(std::move(rules).error()).context("Failed to load repository filter"));
  return diff::make_state_filter(std::make_shared<const filter::RepositoryFilter>(std::move(*rules)));
}

ModifiedTimePlacement nested_records_placement(const repository::Repository& top, std::string_view folder) {
  ModifiedTimePlacement placed;
  // The key form carries the top repository's id, and the folder prefix tells the nested records
  // apart within it.
  placed.key_form = working_copy::ModifiedTimeKeyForm{top.ids.repository};
  placed.prefix = path::vossel_path_value_from_str(folder);
  return placed;
}

// Gives nullopt in a dry run, where the file system is not probed at all.
asio::awaitable<std::optional<std::uint64_t>> clock_before_reading(const repository::Repository& top) {
  auto context = storage::try_current_execution_context();
  if (context && context->dry_run) co_return std::nullopt;
  const state::ModifiedTimeRepository times = repository::modified_time_repository_of(top);
  co_return co_await state::probe_file_system_time(times);
}

asio::awaitable<void> store_nested_records(const repository::Repository& top,
                                           working_copy::FilesystemOperation& operation,
                                           std::optional<std::uint64_t> read_from) {
  auto context = storage::try_current_execution_context();
  if (context && context->dry_run) co_return;
  // Named, not a temporary inside co_await: g++ 12 destroys those twice.
  const state::ModifiedTimeRepository times = repository::modified_time_repository_of(top);
  // `read_from` is handed on as it is, so nullopt has to be an acceptable value here too.
  co_await repository::store_operation_modified_times(operation, times, read_from);
}

}  // namespace vossel::commit
