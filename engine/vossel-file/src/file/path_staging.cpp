/*
 * Answers a request to stage a single path with an internal error as the coroutine's result,
 * reading none of its arguments.
 */
#include "path_staging.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::file {

asio::awaitable<stage::StageResult<StagedPath>> stage_path_from(const PathStagingRun&, PathStagingTarget,
                                                                StageOptions) {
  co_return std::unexpected(error_set::StageError::internal("staging single paths is not available in this build"));
}

}  // namespace vossel::file
