// The current anchor with its branch, read and written through the
// repository's records (the reader also takes the legacy file "current").

#include "vossel/base/coroutine_frame_warning.hpp"
#include "in_progress_merge_support.hpp"
#include "vossel/repository/anchor_branch.hpp"

namespace vossel::merge {

asio::awaitable<MergeResult<CurrentAnchor>> poll_load_current_anchor(const repository::Repository& repository) {
  auto anchor = co_await repository::poll_load_current_anchor(repository);
  if (!anchor) co_return std::unexpected(MergeError(std::move(anchor).error()));
  co_return CurrentAnchor{anchor->anchor, anchor->branch};
}

asio::awaitable<MergeResult<void>> store_current_anchor_with_branch(const repository::Repository& repository,
                                                                    const CurrentAnchor& anchor) {
  auto stored = co_await repository::store_current_anchor(repository, anchor.revision);
  if (!stored) co_return std::unexpected(MergeError(std::move(stored).error()));
  auto branch = co_await repository::store_current_anchor_branch(repository, anchor.branch);
  if (!branch) co_return std::unexpected(MergeError(std::move(branch).error()));
  co_return MergeResult<void>{};
}

}  // namespace vossel::merge
