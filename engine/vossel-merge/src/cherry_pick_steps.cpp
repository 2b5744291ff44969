// The conflict steps of a cherry-pick: its in-progress merge is of the
// cherry-pick kind, and its incoming side is the picked revision's.

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/merge/pick_steps.hpp"

namespace vossel::merge {

// Binds the cherry-pick kind, and for resolving a side, to the shared resolve and unresolve
// routines, which do the loading, checking and storing; each step returns their result as it is.
asio::awaitable<MergeResult<void>> cherry_pick_resolve_mine_step(const repository::Repository& repository,
                                                                 VosselRevisionCherryPickResolveMineArgs args,
                                                                 const StagedMergeResolver& resolve) {
  // args lives by value in this coroutine's frame, so its paths can be moved on; repository and
  // resolve are references and must outlive the await.
  co_return co_await resolve_merge_side_step(repository, std::move(args.paths), MergeType::CherryPick, MergeSide::Mine,
                                             resolve);
}

asio::awaitable<MergeResult<void>> cherry_pick_resolve_theirs_step(const repository::Repository& repository,
                                                                   VosselRevisionCherryPickResolveTheirsArgs args,
                                                                   const StagedMergeResolver& resolve) {
  // Kind and side are chosen as a pair: the incoming side has its own value per merge kind, and
  // CherryPickTheirs (2) goes with CherryPick (2).
  co_return co_await resolve_merge_side_step(repository, std::move(args.paths), MergeType::CherryPick,
                                             MergeSide::CherryPickTheirs, resolve);
}

asio::awaitable<MergeResult<void>> cherry_pick_unresolve_step(const repository::Repository& repository,
                                                              VosselRevisionCherryPickUnresolveArgs args) {
  co_return co_await unresolve_merge_conflicts(repository, args.paths, MergeType::CherryPick);
}

}  // namespace vossel::merge
