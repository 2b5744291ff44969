// The commit tree pipeline as the commit operation runs it.

#include <chrono>
#include <utility>

#include "vossel/commit/commit_operation.hpp"
#include "vossel/diff/filter_adapter.hpp"
#include "vossel/storage/call_statistics.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

namespace {

// What the pipeline did, added to the engine's statistics counters.
void count_pipeline_work(const CommitProgress& progress) {
  using storage::CallCounter;
  storage::CallStatistics& counters = storage::engine_statistics();
  const CommitProgressEvent done = progress.snapshot();
  counters.add(CallCounter::FilesAdded, progress.added_files.load(std::memory_order_relaxed));
  counters.add(CallCounter::FilesModified, progress.modified_files.load(std::memory_order_relaxed));
  counters.add(CallCounter::FilesMoved, progress.moved_files.load(std::memory_order_relaxed));
  counters.add(CallCounter::FilesCopied, progress.copied_files.load(std::memory_order_relaxed));
  counters.add(CallCounter::FilesDeleted, done.freed_file_nodes);
  counters.add(CallCounter::DirectoriesDeleted, done.deleted_non_files);
  counters.add(CallCounter::FilesRead, done.finished_files);
  counters.add(CallCounter::BytesRead, done.queued_bytes);
  counters.add(CallCounter::FilesCommitted, done.committed_files);
  counters.add(CallCounter::BytesCommitted, done.written_bytes);
}

}  // namespace

CommitTreePipeline commit_tree_pipeline(DeletionStep deletions, LinkNodeCommitter link_nodes) {
  // The std::function holding this lambda lives in the commit's steps for
  // the whole call, so the captures outlive every run of the coroutine.
  return [deletions = std::move(deletions),
          link_nodes = std::move(link_nodes)](const CommitTreeInput& in) -> asio::awaitable<CommitOutcome<void>> {
    PipelineInputs inputs;
    inputs.access = in.stores();
    inputs.staged = in.staged;
    inputs.root = in.root;
    inputs.exposed = in.exposed;
    inputs.operation = in.operation;
    inputs.records = in.records;
    inputs.filter = in.filter ? in.filter : diff::make_state_filter(in.repository->filter);
    if (in.pacing)
      inputs.progress_period = std::chrono::duration_cast<std::chrono::milliseconds>(in.pacing->interval);
    inputs.self_parent = in.self_parent;
    inputs.tracker = *in.tracker;
    inputs.commit_link_node = in.link_nodes ? in.link_nodes : link_nodes;
    inputs.commit_deletions = deletions;
    const std::shared_ptr<CommitProgress> progress = inputs.progress;
    // Kinds of change are counted only for a commit that reports statistics.
    progress->detailed = in.pacing.has_value();
    // The inputs (and their tracker handle) end with this frame, before the
    // commit waits for the tracker.
    auto done = co_await fragment_files_and_rehash_tree(std::move(inputs));
    count_pipeline_work(*progress);
    co_return done;
  };
}

}  // namespace vossel::commit
