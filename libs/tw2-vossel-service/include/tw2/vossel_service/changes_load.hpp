#pragma once
// The changes load of a Vossel project: the working-copy status, the disk
// moves in it, and the changes tree, current-branch record and (before the
// first history load) provisional pull state stored in the project's state.
// Publishes nothing itself: callers publish the slices they changed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/disk_moves.hpp"
#include "tw2/vossel_service/status_record.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

// The back end operations a changes load runs for one project.
class ChangesLoadProvider : public DiskMoveProvider {
 public:
  // The working-copy status; `scan`: the engine scans the working tree.
  virtual asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> status(bool scan) = 0;
  // The scanning status limited to `scopes` (relative paths of files or
  // folders); entries outside them may be left out. By default the whole
  // working copy's.
  virtual asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> scoped_status(std::vector<std::string> scopes) {
    (void)scopes;
    co_return co_await status(true);
  }
  // The status inside an operation: `scope`'s token stops it and its
  // progress hears it. By default the plain status, for providers whose
  // status is no engine call.
  virtual asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> operation_status(bool scan,
                                                                                     vossel::LogScope scope) {
    (void)scope;
    co_return co_await status(scan);
  }
};

// Size in bytes and modification time in milliseconds since the epoch of each
// readable file, spread over worker threads; unreadable files are left out.
struct StatResult {
  std::string path;  // relative
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
};
std::vector<StatResult> parallel_stat(const std::vector<std::pair<std::string, std::string>>& relative_and_absolute);

// Status, disk moves, populate; on success clears `loading_from_cache`.
asio::awaitable<std::expected<void, vcs::VcsError>> load_changes(VosselService& service, ChangesLoadProvider& provider,
                                                                 bool scan);

// `load_changes` in two halves, for a caller that reads the status beside
// other work: the status with the changes slot's load ticket taken as it was
// read, then the disk moves and the populate of that status.
struct ChangesStatusRead {
  VosselStatus status;
  std::uint64_t ticket = 0;
};
asio::awaitable<std::expected<ChangesStatusRead, vcs::VcsError>> read_changes_status(VosselService& service,
                                                                                 ChangesLoadProvider& provider,
                                                                                 bool scan);
asio::awaitable<std::expected<void, vcs::VcsError>> finish_changes_load(VosselService& service,
                                                                        ChangesLoadProvider& provider,
                                                                        ChangesStatusRead read);

// The changes load of a few paths: the scanning status of `scopes` (relative
// paths of files or folders), merged into the entries the stored slot was
// built from: stored entries inside the scopes (by path or previous path)
// give way to the scoped status's, the others are kept, and the slot is
// stored as a full load would store it, under the same ticket rule. Scopes
// below a folder the slot lists whole widen to it, and a stored move with
// one side in the scopes brings in the other side's folder. A full load
// instead when `scopes` is empty or holds the root, or when the slot was not
// stored by a load (the snapshot's, or none yet).
asio::awaitable<std::expected<void, vcs::VcsError>> load_changes_in_scopes(VosselService& service,
                                                                           ChangesLoadProvider& provider,
                                                                           std::vector<std::string> scopes);

// Stores what `status` says (with `moves` as the map of moved files). A result
// against an older remote revision of the same branch than the stored record
// is dropped with the warning "vossel: populate rejected, remote revision
// older than cached" and counts as success; so does a result older than one
// stored meanwhile (`ticket`: the slot's load ticket taken when `status` was
// read; none takes one now). Error: "vossel load_changes: stat task join: {}".
asio::awaitable<std::expected<void, vcs::VcsError>> populate_changes(VosselService& service, VosselStatus status,
                                                                     MoveMap moves,
                                                                     std::optional<std::uint64_t> ticket = std::nullopt);

}  // namespace tw2::vossel_service
