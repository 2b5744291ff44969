#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/merge/merge_services.hpp"

namespace vossel::merge {

asio::awaitable<MergeResult<void>> run_merge_for_sync(const repository::Repository&, const SyncMergeRequest&) {
  // Refusing is the safe answer: a sync that reported success here would
  // leave the diverged lines unmerged while the caller believes them joined.
  co_return std::unexpected(error_set::MergeError::internal("Merging diverged lines is not available yet"));
}

}  // namespace vossel::merge
