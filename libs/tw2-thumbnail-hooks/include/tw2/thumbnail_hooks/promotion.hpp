#pragma once
// Thumbnails follow files across Git commits: right after a commit the
// working-copy renders of the committed files are copied to their blob ids,
// chosen thumbnails are pinned to the committed versions, the working-copy
// choices of deleted files are released, and renders of committed content are
// scheduled for files that still have none. The commit never fails because of
// it; failures go to standard error.

#include <atomic>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tw2/file_metadata/cache/thumbnail_cache.hpp"
#include "tw2/file_metadata/scheduler/thumbnail_scheduler.hpp"
#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git_service/hooks.hpp"

namespace tw2::thumbnail_hooks {

using file_metadata::ContentLocator;
using file_metadata::ContentSource;
using file_metadata::ProjectId;
using file_metadata::ThumbnailCache;
using file_metadata::ThumbnailRequest;
using file_metadata::ThumbnailScheduler;

// A staged file that still exists, with its working-copy locator at commit time.
struct StagedFile {
  std::string path;
  ContentLocator working_copy;
};

// `path` with every "\\" turned into "/".
std::string normalised(std::string path);

std::vector<StagedFile> collect_staged_files(const std::filesystem::path& root, const std::vector<std::string>& staged_paths);
std::map<std::string, ContentLocator> index_staged_locators(const std::vector<StagedFile>& files);
// The id of a 36-character hyphenated UUID text; none for any other text.
std::optional<ProjectId> parse_project_id(const std::string& text);

// Pins the file's "low" and "high_16383" choices to `content_id`; one line on
// standard error per failure.
void record_override_pins(ThumbnailCache& cache, const ProjectId& project, const std::string& path,
                          const std::string& content_id);
// Clears the file's working-copy choices; a line on standard error on failure.
void release_override_pin(ThumbnailCache& cache, const ProjectId& project, const std::string& path);
// Reads the file from disk while it still has the recorded locator, before
// the read and, through the same descriptor, after it; else runs `inner`.
// Without a recorded locator `inner` is returned unchanged.
ContentSource wrap_with_working_copy(const std::filesystem::path& absolute, const std::string& rel_path,
                                     std::optional<ContentLocator> recorded, ContentSource inner);
// Working-copy render -> committed key, for each staged file whose committed
// content (`committed`: normalised path -> content id) has no render yet;
// `have` answers `keys` in order.
std::vector<std::pair<ContentLocator, ContentLocator>> plan_render_copies(
    const std::vector<StagedFile>& files, const std::unordered_map<std::string, std::string>& committed,
    const std::vector<ContentLocator>& keys, const std::vector<bool>& have);
// The low-resolution request that renders `key`, the committed content of
// `path` (as the commit names it): from the working copy while it still holds
// what was staged (`staged`, by normalised path), else from `committed`.
ThumbnailRequest build_promotion_request(const ContentLocator& key, const std::filesystem::path& root,
                                         const std::string& path, ContentSource committed,
                                         const std::map<std::string, ContentLocator>& staged);
// `cat-file --filters {commit}:{path}` in `root`: the committed content as a
// checkout would write it. Blocks until git ends.
git::GitExpected<std::vector<std::uint8_t>> read_filtered_blob(const git::GitRunnerHandles& handles,
                                                               const std::filesystem::path& root,
                                                               const std::string& commit_id, const std::string& rel_path);

// Registered as a commit hook of one repository; shared with the promotion
// threads it starts.
class GitThumbnailHook : public git_service::RepoServiceHook,
                         public std::enable_shared_from_this<GitThumbnailHook> {
 public:
  // `repo_prefix`: the repository's folder inside the project, empty for the
  // root; chosen thumbnails are kept under project-relative paths.
  GitThumbnailHook(std::optional<ProjectId> project, std::shared_ptr<ThumbnailCache> cache, git::GitRunnerHandles git,
                   std::shared_ptr<ThumbnailScheduler> scheduler, std::string repo_prefix = {})
      : project_(project),
        cache_(std::move(cache)),
        git_(std::move(git)),
        scheduler_(std::move(scheduler)),
        repo_prefix_(std::move(repo_prefix)) {}

  // Promotes for the paths the commit action staged.
  git::GitExpected<void> after_commit(const std::filesystem::path& work_tree, std::string_view commit_id,
                                      const std::vector<std::string>& staged_paths) override;
  // Without staged paths the commit's own changed paths stand for them.
  git::GitExpected<void> after_commit(const std::filesystem::path& work_tree, std::string_view commit_id) override;

  // Waits until every promotion this hook started has ended.
  void wait_for_promotions();

  const std::optional<ProjectId>& project() const { return project_; }
  // `path` (repository-relative) as the project names it.
  std::string project_path(const std::string& path) const {
    return repo_prefix_.empty() ? path : repo_prefix_ + "/" + path;
  }
  ThumbnailCache& cache() { return *cache_; }
  const git::GitRunnerHandles& git() const { return git_; }
  const std::shared_ptr<ThumbnailScheduler>& scheduler() const { return scheduler_; }

 private:
  friend void spawn_git_thumbnail_promotion(const std::shared_ptr<GitThumbnailHook>& hook,
                                            const std::filesystem::path& root, const std::string& commit_id,
                                            const std::vector<std::string>& staged_paths);
  std::optional<ProjectId> project_;
  std::shared_ptr<ThumbnailCache> cache_;
  git::GitRunnerHandles git_;
  std::shared_ptr<ThumbnailScheduler> scheduler_;
  std::string repo_prefix_;
  std::mutex running_mutex_;
  std::condition_variable running_changed_;
  int running_ = 0;
};

// Counts one promotion in `running` (under `mutex`) and runs `work` on a
// detached thread, which lowers the count and wakes `changed` when it ends.
// Runs after a commit is made: a thread that cannot start lowers the count at
// once and logs under `label`, and the pending record stays for the next
// start to promote. Never fails.
void start_counted_promotion(std::mutex& mutex, std::condition_variable& changed, int& running, const char* label,
                             std::function<void()> work);

// Records the pending promotion, then promotes on a thread of its own and
// deletes the record when that ends. Never fails.
void spawn_git_thumbnail_promotion(const std::shared_ptr<GitThumbnailHook>& hook, const std::filesystem::path& root,
                                   const std::string& commit_id, const std::vector<std::string>& staged_paths);

// The promotion itself; the requests are for committed files still without a
// render. Right after a commit a deleted file counts with its last version
// (pinned there, rendered when that has no render); `at_start` (the replay
// of a pending record) leaves deleted files out: their choices are released,
// nothing is pinned or rendered for them. Errors: "diff-tree: {}" or the
// cache's error text.
std::expected<std::vector<ThumbnailRequest>, std::string> promote_git_thumbnails(GitThumbnailHook& hook,
                                                                                const std::filesystem::path& root,
                                                                                const std::string& commit_id,
                                                                                const std::vector<StagedFile>& files,
                                                                                bool at_start);

}  // namespace tw2::thumbnail_hooks
