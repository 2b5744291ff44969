#pragma once
// Thumbnails follow files across Vossel commits: after a commit the
// working-copy renders of the committed files are copied to their committed
// content addresses, chosen thumbnails are pinned to the committed versions,
// and renders of committed content are scheduled for files that still have
// none. Unlike after a Git commit, no working-copy choice is released. The
// commit never fails because of it; failures go to standard error.

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tw2/thumbnail_hooks/promotion.hpp"
#include "tw2/vossel/service_hooks.hpp"
#include "tw2/vossel_service/vossel_state.hpp"

namespace tw2::thumbnail_hooks {

// Writes the committed content `content_id` names into `output`, as the file
// `path` holds it at `revision` (the back end's "file-write-address" with the
// project's identity); an error text on failure. The loaded tree's content
// ids are hashes alone, which the engine cannot read back by themselves: the
// revision and path find the full address.
using CommittedContentWriter = std::function<std::expected<void, std::string>(
    const std::string& content_id, const std::string& revision, const std::string& path,
    const std::filesystem::path& output)>;

// The files `revision` records: repository-relative path to content id (the
// form the loaded tree holds); an error text on failure.
using RevisionFilesLister =
    std::function<std::expected<std::map<std::string, std::string>, std::string>(const std::string& revision)>;

// One row of the projects table as the hook needs it.
struct ProjectRowRef {
  std::string id;  // the 36-character form
  std::string path;
};
using ProjectRowsReader = std::function<std::expected<std::vector<ProjectRowRef>, std::string>()>;

// The id of the first row whose path, with "\" as "/", equals `root`'s; none
// when the rows cannot be read, no row matches or its id is not a UUID.
std::optional<ProjectId> find_project_for_root(const ProjectRowsReader& rows, const std::filesystem::path& root);

// Committed content (`content_id` at `path` in `revision`) through `writer`
// into "tw2-vossel-blob-{uuid}.tmp" in the system's temporary folder, read
// back and removed whatever happens. Failure: "vossel cat_file_blob: {}".
// Blocks its (scheduler worker) thread.
ContentSource make_vossel_content_source(const std::filesystem::path& root, const std::string& content_id,
                                         const std::string& revision, const std::string& path,
                                         CommittedContentWriter writer);

class VosselThumbnailHook : public vossel::CommitHook, public std::enable_shared_from_this<VosselThumbnailHook> {
 public:
  VosselThumbnailHook(std::shared_ptr<const vossel_service::VosselState> state, CommittedContentWriter writer,
                      std::shared_ptr<ThumbnailCache> cache, std::shared_ptr<ThumbnailScheduler> scheduler,
                      ProjectRowsReader rows)
      : state_(std::move(state)),
        writer_(std::move(writer)),
        cache_(std::move(cache)),
        scheduler_(std::move(scheduler)),
        rows_(std::move(rows)) {}

  std::expected<void, vcs::VcsError> before_commit(const vossel::CommitHookContext&) override { return {}; }
  // Looks the project up, records the pending promotion and starts it on a
  // thread of its own; always succeeds.
  std::expected<void, std::string> after_commit(const vossel::CommitHookContext& context, const std::string& revision,
                                                const std::vector<std::string>& committed_paths) override;

  // Waits until every promotion this hook started has ended.
  void wait_for_promotions();

  const vossel_service::VosselState& state() const { return *state_; }
  const CommittedContentWriter& writer() const { return writer_; }
  ThumbnailCache& cache() { return *cache_; }
  const std::shared_ptr<ThumbnailScheduler>& scheduler() const { return scheduler_; }
  const ProjectRowsReader& rows() const { return rows_; }
  // Set once, before the hook is shared: the replay at project start reads
  // each pending revision's files through it.
  void set_revision_files(RevisionFilesLister lister) { revision_files_ = std::move(lister); }
  const RevisionFilesLister& revision_files() const { return revision_files_; }

 private:
  friend void spawn_vossel_thumbnail_promotion(const std::shared_ptr<VosselThumbnailHook>& hook,
                                               const std::filesystem::path& root, const std::string& revision,
                                               const std::vector<std::string>& staged_paths,
                                               std::optional<ProjectId> project);
  std::shared_ptr<const vossel_service::VosselState> state_;
  CommittedContentWriter writer_;
  std::shared_ptr<ThumbnailCache> cache_;
  std::shared_ptr<ThumbnailScheduler> scheduler_;
  ProjectRowsReader rows_;
  RevisionFilesLister revision_files_;
  std::mutex running_mutex_;
  std::condition_variable running_changed_;
  int running_ = 0;
};

// Records the pending row (the revision in its commit column), then promotes
// on a thread of its own under the label "vossel-thumbnail-promotion" and
// deletes the row when that ends.
void spawn_vossel_thumbnail_promotion(const std::shared_ptr<VosselThumbnailHook>& hook,
                                      const std::filesystem::path& root, const std::string& revision,
                                      const std::vector<std::string>& staged_paths, std::optional<ProjectId> project);

// The promotion: content ids from the project's loaded tree (nothing when
// none is loaded), render copies, then pins (with a project only), then the
// requests for committed files still without a render, which read their
// content from `revision`.
std::expected<std::vector<ThumbnailRequest>, std::string> promote_vossel_thumbnails(
    VosselThumbnailHook& hook, const std::filesystem::path& root, const std::string& revision,
    const std::vector<StagedFile>& files, const std::optional<ProjectId>& project);

// The promotions a commit left pending when the program ended, replayed when
// the project opens (label "vossel-startup-thumbnail-promotion"; error line
// "vossel startup promotion: {}"); each row is deleted once its replay and
// the replay's render jobs have ended, which this waits for. The committed
// versions come from the pending revision's own files (the hook's
// `revision_files`; a failure is "dump failed: {}"), not from the tree
// loaded now, which may be of a later revision or not loaded yet. A failed
// render copy ends the copying without failing the replay.
void resume_vossel_promotions(VosselThumbnailHook& hook, const std::filesystem::path& root);

// The same replay as one piece of work per pending row of `root`, oldest
// first, for the caller to start when the project has opened (each holds
// the hook); the cache's error text when the rows cannot be read.
std::expected<std::vector<std::function<void()>>, std::string> pending_vossel_replays(
    std::shared_ptr<VosselThumbnailHook> hook, const std::filesystem::path& root);

}  // namespace tw2::thumbnail_hooks
