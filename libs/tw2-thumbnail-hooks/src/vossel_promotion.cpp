/*
 * Carries thumbnails over to the versions a Vossel commit records, and finishes promotions left
 * pending by an earlier run. Both ways build a map from path to content id, from the loaded tree
 * after a commit and from the revision's own file list at start-up, and pass it to one routine
 * that copies renders, records pins and returns requests for what is missing. After a commit this
 * runs on a counted thread and the jobs are only submitted; a replay runs on its caller's thread
 * and waits for them. The pending row is written first and deleted last.
 */
#include "tw2/thumbnail_hooks/vossel_promotion.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <unordered_map>

#include "tw2/git_service/arena_tree.hpp"
#include "tw2/thumbnail_hooks/startup_replay.hpp"
#include "tw2/vossel/read_file_head.hpp"
#include "tw2/vcs/whole_file.hpp"

namespace tw2::thumbnail_hooks {
namespace fs = std::filesystem;
using file_metadata::ExtractError;
using file_metadata::ThumbnailResolution;

namespace {

// Removes the file when the run ends, whatever the outcome.
struct BlobFile {
  // Set before anything is written, so a file left by a writer that failed halfway is removed as
  // well.
  fs::path path;
  ~BlobFile() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

// The reason a read failed is what tells a missing file from a refused one.
std::expected<std::vector<std::uint8_t>, std::error_code> read_all(const fs::path& file) {
  // The result has two layers: an error when the read failed, and an empty optional, turned here
  // into "no such file". A file of zero bytes is neither and gives an empty vector.
  auto text = vcs::read_whole_file(file);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return std::vector<std::uint8_t>((*text)->begin(), (*text)->end());
}

// Hands the jobs over without waiting. An empty list is not submitted, since a batch replaces what
// its label still has queued.
void submit_requests(const std::shared_ptr<ThumbnailScheduler>& scheduler, const std::string& label,
                     std::vector<ThumbnailRequest> requests) {
  if (!scheduler || requests.empty()) return;
  scheduler->submit_thumbnail_batch(label, std::move(requests), 1,
                                    file_metadata::promotion_completion([](const ContentLocator&) {}));
}

}  // namespace

// Apart from the slashes the paths must be equal character for character: a row "D:\art" matches
// the root "D:/art" but not "D:/art/". The first match decides, so if its id does not parse, later
// rows are not tried.
std::optional<ProjectId> find_project_for_root(const ProjectRowsReader& rows, const fs::path& root) {
  if (!rows) return std::nullopt;
  auto listed = rows();
  if (!listed) return std::nullopt;
  const std::string wanted = normalised(root.string());
  for (const auto& row : *listed)
    if (normalised(row.path) == wanted) return parse_project_id(row.id);
  return std::nullopt;
}

ContentSource make_vossel_content_source(const fs::path& root, const std::string& content_id,
                                         const std::string& revision, const std::string& path,
                                         CommittedContentWriter writer) {
  (void)root;  // the writer is bound to the repository already
  // Nothing is written until the source is called; each call uses its own temporary path. The
  // captures are copies, so the source can outlive the promotion that made it.
  return [content_id, revision, path,
          writer = std::move(writer)]() -> std::expected<std::vector<std::uint8_t>, ExtractError> {
    const BlobFile temp{vossel::new_blob_temp_path()};
    if (!writer) return std::unexpected(ExtractError::failed("vossel cat_file_blob: no content reader"));
    if (auto written = writer(content_id, revision, path, temp.path); !written)
      return std::unexpected(ExtractError::failed("vossel cat_file_blob: " + written.error()));
    // Must happen before the return, where `temp` goes out of scope and deletes the file.
    auto bytes = read_all(temp.path);
    if (!bytes)
      return std::unexpected(ExtractError::failed("vossel cat_file_blob: cannot read " + temp.path.string() + ": " +
                                                  bytes.error().message()));
    return std::move(*bytes);
  };
}

namespace {

// Copies, pins and the requests for `committed` (path to content id). At
// start-up a failed copy ends the copying and a failed second query leaves
// no request, without failing the replay.
std::expected<std::vector<ThumbnailRequest>, std::string> promote_committed_versions(
    VosselThumbnailHook& hook, const fs::path& root, const std::string& revision, const std::vector<StagedFile>& files,
    const std::optional<ProjectId>& project, const std::unordered_map<std::string, std::string>& committed,
    bool at_start) {
  // An empty map ends here, before the cache is asked anything.
  if (committed.empty()) return std::vector<ThumbnailRequest>{};
  std::vector<ContentLocator> keys;
  std::vector<std::string> paths;
  // One pass fills both lists, so `keys[i]` and `paths[i]` belong to the same file whatever order
  // the map yields.
  for (const auto& [path, id] : committed) {
    keys.push_back(ContentLocator::content(id));
    paths.push_back(path);
  }
  auto& cache = hook.cache();
  auto have = cache.has_cached_render(keys, ThumbnailResolution::low());
  if (!have) return std::unexpected(have.error().text());
  // Copies before pins: a failed copy leaves no pin of this commit behind.
  for (const auto& [source, target] : plan_render_copies(files, committed, keys, *have))
    if (auto r = cache.promote_render(source, {target}); !r) {
      // After a commit the error goes back to the caller before a pin is recorded. At start-up
      // only the remaining copies are skipped: pins follow, and the files left without a render
      // get requests below.
      if (!at_start) return std::unexpected(r.error().text());
      break;
    }
  // Without a project there is nothing to attach a pin to, while copies and requests go ahead
  // regardless.
  if (project)
    for (const auto& [path, id] : committed) record_override_pins(cache, *project, path, id);
  // The copies above may have filled some keys, so only those still empty now become requests.
  have = cache.has_cached_render(keys, ThumbnailResolution::low());
  if (!have && at_start) return std::vector<ThumbnailRequest>{};
  if (!have) return std::unexpected(have.error().text());
  const auto staged = index_staged_locators(files);
  std::vector<ThumbnailRequest> requests;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if ((*have)[i]) continue;
    // Cannot fail, since `paths` was filled from this same map.
    const std::string& id = committed.at(paths[i]);
    requests.push_back(build_promotion_request(
        keys[i], root, paths[i], make_vossel_content_source(root, id, revision, paths[i], hook.writer()), staged));
  }
  return requests;
}

}  // namespace

// Works from `files`, so a path without a working-copy locator, such as a deleted file, takes no
// part: it gets neither pin nor request.
std::expected<std::vector<ThumbnailRequest>, std::string> promote_vossel_thumbnails(
    VosselThumbnailHook& hook, const fs::path& root, const std::string& revision, const std::vector<StagedFile>& files,
    const std::optional<ProjectId>& project) {
  // Content ids as the loaded tree holds them (the tree is reloaded before
  // the commit's hooks run, so these are the committed versions).
  std::unordered_map<std::string, std::string> committed;
  // Ids are copied out inside the callback, so nothing points into the tree afterwards. The lookup
  // uses the path as given and the map key its normalised form, which plan_render_copies expects.
  // A file the tree lacks, or holds without an id, is skipped.
  const bool loaded = hook.state().tree.with_value([&](const git_service::ArenaTree& tree) {
    for (const auto& file : files) {
      const auto* node = git_service::arena_tree_lookup_path(tree, file.path);
      if (node && node->blob_id) committed[normalised(file.path)] = *node->blob_id;
    }
  });
  if (!loaded) return std::vector<ThumbnailRequest>{};
  return promote_committed_versions(hook, root, revision, files, project, committed, false);
}

void spawn_vossel_thumbnail_promotion(const std::shared_ptr<VosselThumbnailHook>& hook, const fs::path& root,
                                      const std::string& revision, const std::vector<std::string>& staged_paths,
                                      std::optional<ProjectId> project) {
  // Locators are taken here, on the committing thread, so that they describe the files as close to
  // the commit as possible.
  auto files = collect_staged_files(root, staged_paths);
  std::vector<std::string> paths;
  for (const auto& p : staged_paths) paths.push_back(normalised(p));
  // Written before the thread starts so that a program end leaves something to replay. If it
  // fails, the promotion is given up and only the error line tells of it.
  if (auto r = hook->cache().add_pending_promotion(revision, root.string(), paths); !r) {
    std::fprintf(stderr, "vossel thumbnail promotion: %s\n", r.error().text().c_str());
    return;
  }
  // The closure holds the hook's shared_ptr, which keeps the mutex and counter passed here alive
  // until the thread has counted itself out.
  start_counted_promotion(hook->running_mutex_, hook->running_changed_, hook->running_, "vossel thumbnail promotion",
                          [hook, root, revision, files = std::move(files), project] {
    auto requests = promote_vossel_thumbnails(*hook, root, revision, files, project);
    if (!requests)
      std::fprintf(stderr, "vossel thumbnail promotion async: %s\n", requests.error().c_str());
    else
      submit_requests(hook->scheduler(), "vossel-thumbnail-promotion", std::move(*requests));
    (void)hook->cache().delete_pending_promotion(revision, root.string());
  });
}

std::expected<void, std::string> VosselThumbnailHook::after_commit(const vossel::CommitHookContext& context,
                                                                   const std::string& revision,
                                                                   const std::vector<std::string>& committed_paths) {
  // The "\"-to-"/" form is only for finding the project row: on this system
  // "\" is a legal name character, so the files and the pending row keep the
  // root as given.
  const fs::path& root = context.repository_root;
  // A root without a project row still gets its promotion, only without pins. The project is
  // looked up before the thread starts, and shared_from_this needs the hook to be owned by a
  // shared_ptr.
  spawn_vossel_thumbnail_promotion(shared_from_this(), root, revision, committed_paths,
                                   find_project_for_root(rows_, root));
  return {};
}

// Returns at once when nothing runs. It does not cover render jobs, which the promotions submit
// without waiting.
void VosselThumbnailHook::wait_for_promotions() {
  std::unique_lock lock(running_mutex_);
  running_changed_.wait(lock, [&] { return running_ == 0; });
}

namespace {

// One pending row: its committed versions promoted and their renders waited
// for, then the row deleted whatever the outcome, so a broken row cannot
// fail every start.
void replay_vossel_row(VosselThumbnailHook& hook, const fs::path& root, const file_metadata::PendingPromotion& row,
                       const std::optional<ProjectId>& project) {
  const auto files = collect_staged_files(root, row.staged_paths);
  std::expected<std::vector<ThumbnailRequest>, std::string> requests;
  // With a lister the ids come from the pending revision itself; without one the tree loaded now
  // has to serve, and the rules for a fresh commit apply, where a failed copy is an error.
  if (hook.revision_files()) {
    auto listed = hook.revision_files()(row.commit_id);
    if (!listed) {
      requests = std::unexpected("dump failed: " + listed.error());
    } else {
      // Built from the row's paths and not from `files`, so a file since removed from the working
      // copy can still get a render from its committed content. Paths the revision does not record
      // are left out.
      std::unordered_map<std::string, std::string> committed;
      for (const auto& path : row.staged_paths)
        if (auto it = listed->find(normalised(path)); it != listed->end()) committed[it->first] = it->second;
      requests = promote_committed_versions(hook, root, row.commit_id, files, project, committed, true);
    }
  } else {
    requests = promote_vossel_thumbnails(hook, root, row.commit_id, files, project);
  }
  if (!requests)
    std::fprintf(stderr, "vossel startup promotion: %s\n", requests.error().c_str());
  else
    submit_thumbnail_jobs_and_wait(hook.scheduler(), std::move(*requests), "vossel-startup-thumbnail-promotion",
                                   std::nullopt);
  (void)hook.cache().delete_pending_promotion(row.commit_id, row.repo_path);
}

}  // namespace

// Rows and project are read once, at this call; each closure carries its own copies and does its
// work only when run. The closures share one label, so run them in turn: a second batch would
// replace the queued jobs of the first.
std::expected<std::vector<std::function<void()>>, std::string> pending_vossel_replays(
    std::shared_ptr<VosselThumbnailHook> hook, const fs::path& root) {
  if (!hook) return std::unexpected(std::string("no thumbnail hook"));
  auto pending = hook->cache().load_pending_promotions(root.string());
  if (!pending) return std::unexpected(pending.error().text());
  const auto project = find_project_for_root(hook->rows(), root);
  std::vector<std::function<void()>> replays;
  replays.reserve(pending->size());
  for (auto& row : *pending)
    replays.push_back([hook, root, row = std::move(row), project] { replay_vossel_row(*hook, root, row, project); });
  return replays;
}

// Blocks through all rows in order. A row that fails prints its error and is deleted, and the loop
// goes on to the next.
void resume_vossel_promotions(VosselThumbnailHook& hook, const fs::path& root) {
  auto pending = hook.cache().load_pending_promotions(root.string());
  if (!pending) {
    std::fprintf(stderr, "vossel startup promotion: %s\n", pending.error().text().c_str());
    return;
  }
  const auto project = find_project_for_root(hook.rows(), root);
  for (const auto& row : *pending) replay_vossel_row(hook, root, row, project);
}

}  // namespace tw2::thumbnail_hooks
