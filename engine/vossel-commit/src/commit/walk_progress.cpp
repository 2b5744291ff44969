// The commit's progress record, its snapshots and the ticker that reports
// them while the walk and the fragmenting run.

#include <mutex>
#include <system_error>

#include "vossel/commit/walk.hpp"

namespace vossel::commit {

// The message alone: the same failure reads the same wherever a task died.
CommitError recursion_task_failed() { return CommitError::internal(std::string(kRecursionTaskFailed)); }

// The counters are read one after another while tasks go on raising them, so a snapshot may mix
// slightly different moments. It suits a progress report, not an exact balance.
CommitProgressEvent CommitProgress::snapshot() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  CommitProgressEvent out;
  out.files = files.load(relaxed);
  // The one load that is not relaxed: it also acquires, so the loads after it cannot be ordered
  // before it.
  out.finished_files = finished_files.load();
  out.queued_bytes = queued_bytes.load(relaxed);
  out.committed_files = committed_files.load(relaxed);
  out.written_bytes = written_bytes.load(relaxed);
  out.deleted_non_files = deleted_non_files.load(relaxed);
  out.freed_file_nodes = freed_file_nodes.load(relaxed);
  out.freed_other_nodes = freed_other_nodes.load(relaxed);
  out.committed_links = committed_links.load(relaxed);
  out.finished = finished.load(relaxed);
  return out;
}

void emit_commit_progress(storage::EngineEventKind kind, const CommitProgress& progress) {
  storage::emit_engine_event(storage::make_engine_event(kind, progress.snapshot()));
}

void DeletionList::append(state::NodeId node, std::uint16_t flags) {
  std::unique_lock guard(lock);
  nodes.emplace_back(node, flags);
}

void DeletionList::append_all(std::span<const std::pair<state::NodeId, std::uint16_t>> more) {
  std::unique_lock guard(lock);
  nodes.insert(nodes.end(), more.begin(), more.end());
}

// Hands out the list and empties it under one lock, so no entry is taken twice; what is appended
// later waits for the next call.
std::vector<std::pair<state::NodeId, std::uint16_t>> DeletionList::take() {
  std::unique_lock guard(lock);
  return std::exchange(nodes, {});
}

std::size_t DeletionList::size() const {
  std::shared_lock guard(lock);
  return nodes.size();
}

storage::PeriodicTicker start_commit_progress(asio::any_io_executor executor, std::chrono::milliseconds period,
                                              std::shared_ptr<const CommitProgress> progress) {
  // Reports once straight away, so that a commit shorter than one period still shows up. The
  // ticker's function then shares ownership of the record and keeps it alive.
  emit_commit_progress(storage::EngineEventKind::CommitPipelineProgress, *progress);
  return storage::PeriodicTicker::start(std::move(executor), period, [progress = std::move(progress)] {
    emit_commit_progress(storage::EngineEventKind::CommitPipelineProgress, *progress);
  });
}

}  // namespace vossel::commit
