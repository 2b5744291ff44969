// The commit tree pipeline as the commit operation runs it.

#include <chrono>
#include <utility>

#include "vossel/commit/commit_operation.hpp"
#include "vossel/diff/filter_adapter.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

CommitTreePipeline commit_tree_pipeline(DeletionStep deletions, LinkNodeCommitter link_nodes) {
  // The std::function holding this lambda lives in the commit's steps for
  // the whole call, so the captures outlive every run of the coroutine.
  return [deletions = std::move(deletions),
          link_nodes = std::move(link_nodes)](const CommitTreeInput& in) -> asio::awaitable<CommitOutcome<void>> {
    PipelineInputs inputs;
    inputs.access = in.repository->access;
    inputs.staged = in.staged;
    inputs.operation = in.operation;
    inputs.filter = diff::make_state_filter(in.repository->filter);
    if (in.pacing)
      inputs.progress_period = std::chrono::duration_cast<std::chrono::milliseconds>(in.pacing->interval);
    inputs.self_parent = in.self_parent;
    inputs.tracker = *in.tracker;
    inputs.commit_link_node = link_nodes;
    inputs.commit_deletions = deletions;
    // The inputs (and their tracker handle) end with this frame, before the
    // commit waits for the tracker.
    co_return co_await fragment_files_and_rehash_tree(std::move(inputs));
  };
}

}  // namespace vossel::commit
