#pragma once
// Bringing earlier versions of files back into a Vossel working copy: one
// file to a path of the user's choice, or a selection in place. Every path is
// checked to lie inside the project (through resolved links) and outside the
// repository's data folder before anything is written; content is streamed
// to a temporary file beside its target, never held whole in memory; an
// existing file is never overwritten in keep mode (a free "_restored" name is
// taken) and a temporary file never outlives a failure.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tw2/vcs/cancellation.hpp"
#include "tw2/vcs/progress_channel.hpp"
#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/load_providers.hpp"

namespace tw2::vossel_service {

// The back end operations of a restore.
class RestoreProvider {
 public:
  virtual ~RestoreProvider() = default;
  // The paths the revision added or modified (every recorded path for a
  // revision without a parent).
  virtual asio::awaitable<std::expected<std::set<std::string>, vcs::VcsError>> restorable_paths(std::string revision) = 0;
  // Resets the paths to their content and state at the revision; one reset
  // event text per file reset.
  virtual asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> file_reset(
      std::string revision, std::vector<std::string> paths) = 0;
  // Writes `source`'s content at the revision into `target` (created or
  // truncated).
  virtual asio::awaitable<std::expected<void, vcs::VcsError>> file_write(std::string revision, std::string source,
                                                                         std::filesystem::path target) = 0;
};

struct RestoreContext {
  VosselService& service;
  RestoreProvider& restore;
  VosselLoadProviders& loads;
  std::optional<vcs::ProgressSender> progress;
  vcs::CancellationToken cancel;
};

struct RestoreCounts {
  std::uint64_t restored = 0;
  std::uint64_t skipped = 0;
  bool operator==(const RestoreCounts&) const = default;
};

// One file's version from `revision`: in place (source equals target) through
// restore_commit_files, with its counts; else written to `target` (its
// restored-copy name when `keep` and a file is there), restored 1.
asio::awaitable<std::expected<RestoreCounts, vcs::VcsError>> service_restore_action(RestoreContext context,
                                                                                    std::string revision,
                                                                                    std::string source,
                                                                                    std::string target, bool keep);

// The selection's files at `revision`: reset in place (`keep` false), or
// written beside the working files that differ (`keep` true).
asio::awaitable<std::expected<RestoreCounts, vcs::VcsError>> restore_commit_files(RestoreContext context,
                                                                                  std::string revision,
                                                                                  std::vector<std::string> paths,
                                                                                  bool keep);

}  // namespace tw2::vossel_service
