// The commit's progress record, its snapshots and the ticker that reports
// them while the walk and the fragmenting run.

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <system_error>

#include "vossel/commit/walk.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {

CommitError recursion_task_failed() {
  return CommitError::internal(std::string("the task ended abnormally")).context(kRecursionTaskFailed);
}

CommitProgressEvent CommitProgress::snapshot() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  CommitProgressEvent out;
  out.files = files.load(relaxed);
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

std::vector<std::pair<state::NodeId, std::uint16_t>> DeletionList::take() {
  std::unique_lock guard(lock);
  return std::exchange(nodes, {});
}

std::size_t DeletionList::size() const {
  std::shared_lock guard(lock);
  return nodes.size();
}

// Everything of the ticker lives on its strand: the timer is only touched
// there, so a stop never races a wait.
struct ProgressTicker::Shared {
  Shared(asio::any_io_executor executor, std::chrono::milliseconds every, std::shared_ptr<const CommitProgress> record)
      : strand(asio::make_strand(std::move(executor))),
        timer(strand),
        period(every),
        progress(std::move(record)),
        tasks(strand) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::chrono::milliseconds period;
  std::shared_ptr<const CommitProgress> progress;
  bool stopped = false;  // on the strand only
  state::TaskGroup<bool> tasks;
};

namespace {

asio::awaitable<bool> run_progress_ticker(std::shared_ptr<ProgressTicker::Shared> shared) {
  while (!shared->stopped) {
    emit_commit_progress(storage::EngineEventKind::CommitPipelineProgress, *shared->progress);
    shared->timer.expires_after(shared->period);
    std::error_code ignored;
    co_await shared->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return true;
}

}  // namespace

std::shared_ptr<ProgressTicker> ProgressTicker::start(asio::any_io_executor executor, std::chrono::milliseconds period,
                                                      std::shared_ptr<const CommitProgress> progress) {
  auto shared = std::make_shared<Shared>(std::move(executor), period, std::move(progress));
  shared->tasks.spawn(run_progress_ticker(shared));
  return std::shared_ptr<ProgressTicker>(new ProgressTicker(std::move(shared)));
}

asio::awaitable<void> ProgressTicker::stop() {
  asio::post(shared_->strand, [shared = shared_] {
    shared->stopped = true;
    shared->timer.cancel();
  });
  while (co_await shared_->tasks.next()) {
  }
}

}  // namespace vossel::commit
