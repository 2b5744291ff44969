// A branch merge's resolution by hand and its undoing.

#include "vossel/merge_start/merge_resolution.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/file_calls/conflict_resolution.hpp"
#include "vossel/repository/anchors.hpp"

namespace vossel::merge_start {

asio::awaitable<MergeResult<void>> merge_resolve(const repository::Repository& repository,
                                                 std::vector<std::string> paths) {
  co_return co_await file::resolve_merge_conflicts(repository, std::move(paths), merge::MergeType::Merge);
}

asio::awaitable<MergeResult<void>> merge_unresolve(const repository::Repository& repository,
                                                   std::vector<std::string> paths) {
  // A current state that cannot be read is reported as such before the
  // merge record is looked at.
  auto anchors = co_await repository::load_current_anchor_state(repository);
  if (!anchors)
    co_return std::unexpected(MergeError(std::move(anchors).error()).context("deserializing current and staged state"));
  co_return co_await merge::unresolve_merge_conflicts(repository, paths, merge::MergeType::Merge);
}

}  // namespace vossel::merge_start
