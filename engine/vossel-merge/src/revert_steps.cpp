// The conflict steps of a revert: its in-progress merge is of the revert
// kind, and its incoming side is the revert's.

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/merge/pick_steps.hpp"

namespace vossel::merge {

asio::awaitable<MergeResult<void>> revert_resolve_mine_step(const repository::Repository& repository,
                                                            VosselRevisionRevertResolveMineArgs args,
                                                            const StagedMergeResolver& resolve) {
  co_return co_await resolve_merge_side_step(repository, std::move(args.paths), MergeType::Revert, MergeSide::Mine,
                                             resolve);
}

asio::awaitable<MergeResult<void>> revert_resolve_theirs_step(const repository::Repository& repository,
                                                              VosselRevisionRevertResolveTheirsArgs args,
                                                              const StagedMergeResolver& resolve) {
  co_return co_await resolve_merge_side_step(repository, std::move(args.paths), MergeType::Revert,
                                             MergeSide::RevertTheirs, resolve);
}

}  // namespace vossel::merge
