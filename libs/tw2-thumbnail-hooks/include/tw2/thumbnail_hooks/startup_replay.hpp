#pragma once
// Promotions a commit left pending (the program ended before they ran) are
// replayed when a project opens: renders copied to the committed versions,
// pins recorded and released, and render jobs for what still has no render,
// waited for. Each record is deleted after its replay, whatever the outcome,
// so a broken record cannot fail every start. Failures go to standard error.
// Blocks; run on a background thread of the project.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tw2/file_metadata/cache/thumbnail_cache.hpp"
#include "tw2/file_metadata/scheduler/thumbnail_scheduler.hpp"
#include "tw2/thumbnail_hooks/promotion.hpp"

namespace tw2::thumbnail_hooks {

// Submits the jobs as the label's batch (replacing what the label still had
// queued) and waits until each has been answered, cancelled included, or until
// `deadline` when one is given. Nothing without a scheduler or jobs.
void submit_thumbnail_jobs_and_wait(const std::shared_ptr<ThumbnailScheduler>& scheduler,
                                    std::vector<ThumbnailRequest> jobs, const std::string& label,
                                    std::optional<std::chrono::steady_clock::time_point> deadline);

// One pending record of the repository at `root` (label "thumbnail-promotion";
// error line "startup thumbnail promotion: <text>").
void promote_thumbnails_in_cache(GitThumbnailHook& hook, const std::filesystem::path& root,
                                 const file_metadata::PendingPromotion& pending);

// Every pending record of the repository at `root`, oldest first.
void replay_pending_promotions(GitThumbnailHook& hook, const std::filesystem::path& root);

// The same replay as one piece of work per pending record of `root`, oldest
// first, for the caller to start in the background (each holds the hook);
// the cache's error text when the records cannot be read.
std::expected<std::vector<std::function<void()>>, std::string> pending_git_replays(
    std::shared_ptr<GitThumbnailHook> hook, const std::filesystem::path& root);

}  // namespace tw2::thumbnail_hooks
