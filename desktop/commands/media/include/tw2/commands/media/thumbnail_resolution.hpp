#pragma once
// Settles one thumbnail request of a batch: answered at once from the preview
// cache (or as unsupported, empty, or an error), or turned into a job for the
// thumbnail scheduler whose content source reads the file's bytes only when
// the job runs. Resolution itself reads only the cache, the repository facts,
// one file's metadata and at most one cached image's header.
//
// Threads: the batch task; the cache locks itself. The sources run later on
// the scheduler's worker threads.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/commands/media/thumbnail_replies.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/file_metadata/cache/thumbnail_cache.hpp"
#include "tw2/file_metadata/provider/registry.hpp"
#include "tw2/file_metadata/scheduler/thumbnail_scheduler.hpp"
#include "tw2/git/command.hpp"

namespace tw2::commands::media {

// One element of the `requests` argument.
struct PageThumbnailRequest {
  std::string key;
  std::string rel_path;
  std::optional<std::string> external_path;
  std::optional<std::string> fetch_rev;
};

// Reads an object {key, rel_path, fetch_rev, external_path} or an array of 2
// to 4 of them in that order; a null optional is none; the error is the reason.
std::expected<PageThumbnailRequest, std::string> read_page_thumbnail_request(const nlohmann::json& value);
// The required list of requests under `key`; a missing or malformed list, or
// element, fails with the argument reader's message.
dispatch::ArgResult<std::vector<PageThumbnailRequest>> read_page_thumbnail_requests(const dispatch::CommandArgs& args,
                                                                                     std::string_view key);

struct RepositoryPreviewContext {
  std::filesystem::path root;
  // Project-relative path ("/") to the version the working copy holds.
  std::map<std::string, std::string> file_versions;
  // Project-relative path ("/") to the size of that version, where the tree
  // holds it.
  std::map<std::string, std::uint64_t> file_sizes;
  std::optional<std::set<std::string>> changed_paths;  // none: not known
  bool working_copy_untrusted = false;
  // Reads a file's bytes at a revision; none when the repository has no way.
  std::optional<git::GitRunnerHandles> git;
  // The same for a repository git does not hold (a Vossel project): the
  // bytes of a repository-relative path at a revision ("HEAD" the one the
  // working copy was taken from); the error's text. A "ver:" key's version
  // is read as a revision, or as "HEAD" when `file_versions` names it as
  // the working copy's own.
  std::function<std::expected<std::string, std::string>(const std::string& revision, const std::string& path)>
      read_revision;
};

struct ThumbnailBatchContext {
  std::map<std::string, RepositoryPreviewContext> repositories;  // by repository key ("" the root)
  std::string project_id;                                       // hyphenated lower case
  std::shared_ptr<file_metadata::ThumbnailCache> cache;
  std::shared_ptr<const file_metadata::ExtractorRegistry> file_kinds;
  file_metadata::ThumbnailResolution resolution;
  ChannelSender channel;
  // Accepts an `external_path` (an open project, the data folder or a picked
  // file); none refuses every one.
  std::function<std::expected<std::filesystem::path, std::string>(std::string_view)> confine_external;
};

bool lacks_exif_orientation(std::string_view extension, const std::optional<nlohmann::json>& metadata);
bool needs_cad_source_backfill(std::string_view extension, const std::optional<nlohmann::json>& metadata);

// The job for the request, or none when it was answered here. A key that is
// no content locator is answered with the error "not a thumbnail key: {key}"
// (never left without an answer); a repository key without a context is
// answered with the error "repository {} is not available". Paths from the
// page are contained: a refused one is answered with the refusal's text.
std::optional<file_metadata::ThumbnailRequest> resolve_thumbnail_request(const ThumbnailBatchContext& context,
                                                                         const PageThumbnailRequest& request,
                                                                         const std::string& repo_key,
                                                                         const std::string& repo_path);

}  // namespace tw2::commands::media
