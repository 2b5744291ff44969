/*
 * Finishes the Git promotions that an earlier run left recorded. Each record is promoted again
 * through promote_git_thumbnails in its start-up mode, its render jobs are submitted and waited
 * for, and only then is it deleted, so a program end in between leaves it for the next start.
 * Records can be run in one blocking loop or handed out as separate closures.
 */
#include "tw2/thumbnail_hooks/startup_replay.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace tw2::thumbnail_hooks {

void submit_thumbnail_jobs_and_wait(const std::shared_ptr<ThumbnailScheduler>& scheduler,
                                    std::vector<ThumbnailRequest> jobs, const std::string& label,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!scheduler || jobs.empty()) return;
  if (auto started = scheduler->start_thumbnail_workers(); !started) {
    std::fprintf(stderr, "startup thumbnail promotion: %s\n", started.error().c_str());
    return;
  }
  // Shared with the completion, because a wait that ends at its deadline returns while jobs may
  // still be answering.
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t answered = 0;
  };
  auto wait = std::make_shared<Wait>();
  // Counted before the jobs are moved into the scheduler.
  const std::size_t total = jobs.size();
  auto completion = std::make_shared<std::function<void(const file_metadata::ThumbnailJobResult&)>>(
      [wait](const file_metadata::ThumbnailJobResult&) {
        {
          std::lock_guard lock(wait->mutex);
          ++wait->answered;
        }
        wait->done.notify_all();
      });
  // A later batch of the label replaces this one's queued work; its waiters
  // are then answered as cancelled, which ends this wait as well.
  scheduler->submit_thumbnail_batch(label, std::move(jobs), 1, completion);
  std::unique_lock lock(wait->mutex);
  // Checked before sleeping too, so answers that arrived before the wait began are not missed.
  auto all = [&] { return wait->answered >= total; };
  if (deadline) wait->done.wait_until(lock, *deadline, all);
  else wait->done.wait(lock, all);
}

void promote_thumbnails_in_cache(GitThumbnailHook& hook, const std::filesystem::path& root,
                                 const file_metadata::PendingPromotion& pending) {
  const auto files = collect_staged_files(root, pending.staged_paths);
  auto jobs = promote_git_thumbnails(hook, root, pending.commit_id, files, true);
  if (!jobs) std::fprintf(stderr, "startup thumbnail promotion: %s\n", jobs.error().c_str());
  else submit_thumbnail_jobs_and_wait(hook.scheduler(), std::move(*jobs), "thumbnail-promotion", std::nullopt);
  (void)hook.cache().delete_pending_promotion(pending.commit_id, pending.repo_path);
}

void replay_pending_promotions(GitThumbnailHook& hook, const std::filesystem::path& root) {
  auto pending = hook.cache().load_pending_promotions(root.string());
  if (!pending) {
    std::fprintf(stderr, "startup thumbnail promotion: %s\n", pending.error().text().c_str());
    return;
  }
  // One at a time: the records share a label, and a second batch would replace the queued jobs of
  // the first.
  for (const auto& record : *pending) promote_thumbnails_in_cache(hook, root, record);
}

// Reads the records now but promotes nothing until a closure runs. Each closure owns its record
// and blocks until its jobs are answered; run them in turn, since they share one label.
std::expected<std::vector<std::function<void()>>, std::string> pending_git_replays(
    std::shared_ptr<GitThumbnailHook> hook, const std::filesystem::path& root) {
  if (!hook) return std::unexpected(std::string("no thumbnail hook"));
  auto pending = hook->cache().load_pending_promotions(root.string());
  if (!pending) return std::unexpected(pending.error().text());
  std::vector<std::function<void()>> replays;
  replays.reserve(pending->size());
  for (auto& record : *pending)
    replays.push_back([hook, root, record = std::move(record)] { promote_thumbnails_in_cache(*hook, root, record); });
  return replays;
}

}  // namespace tw2::thumbnail_hooks
