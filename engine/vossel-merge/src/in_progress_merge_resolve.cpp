// Resolving paths of an in-progress merge with one side.

#include "in_progress_merge_support.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/merge/pick_steps.hpp"
#include "vossel/revision/fs/filesystem_provider.hpp"
#include "vossel/stage/merge_resolution.hpp"

namespace vossel::merge {

asio::awaitable<MergeResult<void>> resolve_merge_side_step(const repository::Repository& repository,
                                                           std::vector<std::string> paths, MergeType expected,
                                                           MergeSide side) {
  auto loaded = co_await load_in_progress_merge(repository, expected);
  if (!loaded) co_return std::unexpected(std::move(loaded).error().context("Failed to deserialize revision state"));
  const InProgressMerge merge = std::move(*loaded);
  co_return co_await revision::run_filesystem_operation(
      repository.record->provider,
      [&](std::shared_ptr<revision::FilesystemOperation>) -> asio::awaitable<MergeResult<void>> {
        auto relative = paths_in_working_tree(repository, paths);
        if (!relative) co_return std::unexpected(std::move(relative).error());
        auto marked = co_await stage::resolve_staged_merge_paths(merge.staged, *repository.access, *relative,
                                                                 static_cast<std::uint8_t>(side));
        if (!marked) co_return std::unexpected(MergeError(std::move(marked).error()));
        if (*marked == 0) co_return MergeResult<void>{};
        co_return co_await store_merge_staged_state(repository, merge);
      });
}

}  // namespace vossel::merge
