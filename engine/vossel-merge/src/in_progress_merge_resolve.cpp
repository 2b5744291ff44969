// Resolving paths of an in-progress merge with one side.

#include "in_progress_merge_support.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/merge/pick_steps.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"

namespace vossel::merge {

asio::awaitable<MergeResult<void>> resolve_merge_side_step(const repository::Repository& repository,
                                                           std::vector<std::string> paths, MergeType expected,
                                                           MergeSide side, const StagedMergeResolver& resolve) {
  // Refused before anything is loaded, so a call without a resolver neither reads the merge nor
  // starts a filesystem operation.
  if (!resolve) co_return std::unexpected(MergeError::internal("no way to restore the resolved paths"));
  // The loaded merge serves only as a check: with no merge, or one of another kind, the step ends
  // here.
  auto loaded = co_await load_in_progress_merge(repository, expected);
  if (!loaded) co_return std::unexpected(std::move(loaded).error().context("Failed to deserialize revision state"));
  // The lambda may capture by reference because this frame stays suspended until the operation
  // ends.
  co_return co_await working_copy::run_filesystem_operation(
      repository.record->provider,
      [&](std::shared_ptr<working_copy::FilesystemOperation> operation) -> asio::awaitable<MergeResult<void>> {
        co_return co_await resolve(repository, std::move(operation), std::move(paths), side);
      });
}

}  // namespace vossel::merge
