// Resolving paths of an in-progress merge with one side.

#include "in_progress_merge_support.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/merge/pick_steps.hpp"
#include "vossel/revision/fs/filesystem_provider.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/stage/merge_resolution.hpp"
#include "vossel/stage/stage_delete.hpp"

namespace vossel::merge {

namespace {

// Marks the staged merges among `paths` resolved with `side`; gives how many
// were marked. A path that is no staged merge is skipped with a log line; a
// path inside a link is refused, after the paths before it were marked.
asio::awaitable<MergeResult<std::size_t>> mark_staged_merge_paths(state::State& staged,
                                                                  const state::StoreAccess& access,
                                                                  const std::vector<std::string>& paths,
                                                                  std::uint8_t side) {
  std::size_t marked = 0;
  const stage::StagedMergeRewrite resolve = [side](std::uint16_t flags) -> std::optional<std::uint16_t> {
    return stage::merge_flags_resolved_with(flags, side);
  };
  for (const auto& path : paths) {
    auto edit = co_await stage::edit_staged_merge_path(staged, access, path, resolve);
    if (!edit) co_return std::unexpected(MergeError(std::move(edit).error()));
    switch (*edit) {
      case stage::StagedMergeEdit::Changed:
      case stage::StagedMergeEdit::Unchanged:
        ++marked;
        break;
      case stage::StagedMergeEdit::NotStagedMerge:
        VOSSEL_LOG(base::kLogInfo, stage::kStageLogTarget, "Path " + path + " is not a staged merge, ignoring it");
        break;
      case stage::StagedMergeEdit::InsideLink:
        co_return std::unexpected(
            MergeError::make(error_set::NotSupported{"resolving the merged path " + path + " inside a link"}));
    }
  }
  co_return marked;
}

}  // namespace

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
        auto marked = co_await mark_staged_merge_paths(*merge.staged, *repository.access, *relative,
                                                       static_cast<std::uint8_t>(side));
        if (!marked) co_return std::unexpected(std::move(marked).error());
        if (*marked == 0) co_return MergeResult<void>{};
        co_return co_await store_merge_staged_state(repository, merge);
      });
}

}  // namespace vossel::merge
