// The in-progress merge a cherry-pick or revert leaves behind: its staged
// state carries the merge kind in its header (find/merge_state.hpp) and the
// merge's per-path marks in its nodes (stage/merge_resolution.hpp).

#include <optional>

#include "in_progress_merge_support.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/find/merge_state.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/path/relativize.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/stage/merge_resolution.hpp"
#include "vossel/state/store_state.hpp"

namespace vossel::merge {

namespace {

constexpr const char* kPickLogTarget = "vossel_revision::merge";

}  // namespace

MergeResult<std::vector<std::string>> paths_in_working_tree(const repository::Repository& repository,
                                                            const std::vector<std::string>& paths) {
  const std::string root = repository.working_tree.string();
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    auto relative = path::relativize_path_under_root(root, path, path::RootCaseRule::Exact);
    if (!relative)
      return std::unexpected(MergeError(std::move(relative).error()).context("Invalid path " + path));
    out.emplace_back(path::path_ref_as_str(*relative));
  }
  return out;
}

asio::awaitable<MergeResult<void>> store_merge_staged_state(const repository::Repository& repository,
                                                            const InProgressMerge& merge) {
  auto stored = co_await state::store_state(*merge.staged, *repository.access);
  if (!stored)
    co_return std::unexpected(MergeError(std::move(stored).error()).context("Failed to serialize staged revision state"));
  auto anchored = co_await repository::store_staged_anchor(repository, *stored);
  if (!anchored) co_return std::unexpected(MergeError(std::move(anchored).error()).context("Failed to serialize staged anchor"));
  co_return MergeResult<void>{};
}

asio::awaitable<MergeResult<InProgressMerge>> load_in_progress_merge(const repository::Repository& repository,
                                                                     MergeType expected) {
  auto anchor = co_await merge::poll_load_current_anchor(repository);
  if (!anchor) co_return std::unexpected(std::move(anchor).error().context("loading current anchor"));
  branch::RepositoryHandle handle;
  handle.id = repository.id();
  handle.access = repository.access;
  handle.mutable_store = repository.record->stores.mutable_store;
  // Named: the loader opens the staged state the anchor names.
  std::optional<state::SharedState> from_anchor;
  auto staged = co_await find::load_merge_state(handle, *repository.staged_anchor, std::move(from_anchor),
                                                static_cast<std::uint8_t>(expected));
  if (!staged) co_return std::unexpected(MergeError(std::move(staged).error()));
  co_return InProgressMerge{expected, *anchor, std::move(*staged)};
}

asio::awaitable<MergeResult<void>> unresolve_pick_conflicts(const repository::Repository& repository,
                                                            const std::vector<std::string>& paths, MergeType type) {
  auto merge = co_await load_in_progress_merge(repository, type);
  if (!merge) co_return std::unexpected(std::move(merge).error());
  auto relative = paths_in_working_tree(repository, paths);
  if (!relative) co_return std::unexpected(std::move(relative).error());

  const stage::StagedMergeRewrite unresolve = stage::merge_flags_unresolved;
  std::size_t returned = 0;
  for (const auto& path : *relative) {
    auto edit = co_await stage::edit_staged_merge_path(*merge->staged, *repository.access, path, unresolve);
    if (!edit) co_return std::unexpected(MergeError(std::move(edit).error()));
    switch (*edit) {
      case stage::StagedMergeEdit::Changed:
        ++returned;
        break;
      case stage::StagedMergeEdit::Unchanged:
      case stage::StagedMergeEdit::NotStagedMerge:
        VOSSEL_LOG(base::kLogInfo, kPickLogTarget, "Path " + path + " is not a resolved merge conflict, ignoring it");
        break;
      case stage::StagedMergeEdit::InsideLink:
        co_return std::unexpected(
            MergeError::make(error_set::NotSupported{"unresolving the merged path " + path + " inside a link"}));
    }
  }
  if (returned == 0) co_return std::unexpected(MergeError::internal("No conflict to unresolve"));
  co_return co_await store_merge_staged_state(repository, *merge);
}

asio::awaitable<MergeResult<void>> discard_merge_state_for_pick(const repository::Repository& repository,
                                                                MergeType type) {
  auto merge = co_await load_in_progress_merge(repository, type);
  if (!merge) co_return std::unexpected(std::move(merge).error());
  // The pick's staged state is the merge state: without it the instance is
  // back on its current revision with nothing staged. Files the pick wrote
  // stay in the working copy as local edits.
  auto cleared = co_await state::store_empty_staged_anchor(*repository.staged_anchor);
  if (!cleared) co_return std::unexpected(MergeError(std::move(cleared).error()).context("Failed to serialize staged anchor"));
  co_return MergeResult<void>{};
}

}  // namespace vossel::merge
