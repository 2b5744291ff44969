#pragma once
// The per-project handle through which the loads and actions ask the engine
// about a repository. Each call copies the commit identity once at its start
// (a change of identity during a call does not reach it), runs one back end
// operation with the project's root, and hands its result or error back
// unchanged unless a call says otherwise.
//
// The back end's operations block the calling thread; the engine provider
// runs them inline on the awaiting task. Calls keep nothing between calls and
// may run concurrently for one project.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vcs/cancellation.hpp"
#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel/read_file_head.hpp"
#include "tw2/vossel/read_revision.hpp"
#include "tw2/vossel/read_status.hpp"
#include "tw2/vossel/resolve_queries.hpp"
#include "tw2/vossel/shared.hpp"
#include "tw2/vossel_service/disk_moves.hpp"
#include "tw2/vossel_service/engine_environment.hpp"
#include "tw2/vossel_service/status_record.hpp"
#include "tw2/vossel_service/vossel_state.hpp"

namespace tw2::vossel_service {

// One recorded node of a listing: its path, its content address (none for a
// folder), its size and the engine's flag word.
using ListingEntry = vossel::DumpEntry;

// What one history walk asks: the branch by name (none: the working copy's),
// the remote heads the service knows, the number of revisions returned and
// how many of the newest are left out before them. Without a scope the walk
// runs under the provider's load scope.
struct WalkRequest {
  std::optional<std::string> branch;
  std::map<std::string, std::string> remote_heads;
  std::uint32_t length = 50;
  std::uint32_t offset = 0;
  std::optional<vossel::LogScope> scope{};
};

class VosselProvider : public DiskMoveProvider {
 public:
  // The working-copy status; `scan` makes the engine scan the working tree.
  virtual asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> provider_status(
      bool scan, const vossel::LogScope& scope) = 0;
  // The recorded nodes of the current revision, or of `revision` when given.
  virtual asio::awaitable<std::expected<std::vector<ListingEntry>, vcs::VcsError>> provider_listing(
      std::optional<std::string> revision, const vossel::LogScope& scope) = 0;
  virtual asio::awaitable<std::expected<std::vector<vossel::BranchEntry>, vcs::VcsError>> provider_branch_list() = 0;
  virtual asio::awaitable<std::expected<std::vector<vossel::BranchEntry>, vcs::VcsError>>
  provider_branch_list_remote() = 0;
  // Revisions newest first.
  virtual asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> provider_history(
      WalkRequest request) = 0;
  virtual asio::awaitable<std::expected<std::vector<vossel::ChangedPath>, vcs::VcsError>> provider_diff(
      std::string from_revision, std::string to_revision) = 0;
  // The revisions reachable from `revision`, itself included, newest first;
  // the engine's whole walk without a limit.
  virtual asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> provider_ancestors_from(
      std::string revision, std::optional<std::uint32_t> limit) = 0;
  virtual asio::awaitable<std::expected<vossel::RevisionInfo, vcs::VcsError>> provider_revision_info(
      std::string revision) = 0;
  // The file's bytes at `revision`, read through a temporary file that is
  // removed in every case.
  virtual asio::awaitable<std::expected<std::string, vcs::VcsError>> provider_read_file_at_revision(
      std::string revision, std::string path) = 0;
  // The file at `revision` whole when it is at most `limit` bytes, else its
  // full size and first `head` bytes. This default reads the whole file and
  // cuts it; the engine provider reads no more than it returns.
  virtual asio::awaitable<std::expected<vossel::CappedFileRead, vcs::VcsError>> provider_read_file_capped_at_revision(
      std::string revision, std::string path, std::uint64_t limit, std::uint64_t head);

  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> provider_scan_status(const vossel::LogScope& scope) {
    co_return co_await provider_status(true, scope);
  }
};

using SharedVosselProvider = std::shared_ptr<VosselProvider>;

// The closing of one opened project, shared by its engine providers. The
// server's branch listing (the one provider call that waits on the server
// without a limit of its own) runs under a child of the current call token;
// `close` cancels it, so a listing waiting on a server that stopped
// answering ends with `Cancelled` at once (the engine is left to finish it,
// call_frame.hpp), and one started while closed ends so too. The provider's
// other calls run under a child of the load token, which `close` leaves:
// a stop waits for the loads, whose results the project's snapshot keeps.
// They may still wait on the server (a history walk that is not offline
// asks it for the environment first, and the engine reconnects to a server
// that is gone for minutes); `abandon` cancels them as well. `reopen` puts
// fresh tokens in place for a new start. Thread-safe.
class ProjectClosing {
 public:
  vcs::CancellationToken call_token() const;
  vcs::CancellationToken load_token() const;
  void close();
  void abandon();
  void reopen();

 private:
  mutable std::mutex mutex_;
  vcs::CancellationToken token_;       // guarded by mutex_
  vcs::CancellationToken load_token_;  // guarded by mutex_
};
using SharedProjectClosing = std::shared_ptr<ProjectClosing>;

// The provider of one real working copy; `closing` null: its calls are never
// cancelled.
class EngineProvider final : public VosselProvider {
 public:
  EngineProvider(std::filesystem::path root, SharedEngineEnvironment environment,
                 SharedProjectClosing closing = nullptr);

  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> provider_status(bool scan,
                                                                              const vossel::LogScope& scope) override;
  // The scanning status limited to `scopes` (relative paths of files or
  // folders; entries outside them are left out); empty: the whole copy.
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> provider_scoped_status(
      std::vector<std::string> scopes, const vossel::LogScope& scope);
  asio::awaitable<std::expected<std::vector<ListingEntry>, vcs::VcsError>> provider_listing(
      std::optional<std::string> revision, const vossel::LogScope& scope) override;
  asio::awaitable<std::expected<std::vector<vossel::BranchEntry>, vcs::VcsError>> provider_branch_list() override;
  asio::awaitable<std::expected<std::vector<vossel::BranchEntry>, vcs::VcsError>> provider_branch_list_remote()
      override;
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> provider_history(
      WalkRequest request) override;
  asio::awaitable<std::expected<std::vector<vossel::ChangedPath>, vcs::VcsError>> provider_diff(
      std::string from_revision, std::string to_revision) override;
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> provider_ancestors_from(
      std::string revision, std::optional<std::uint32_t> limit) override;
  asio::awaitable<std::expected<vossel::RevisionInfo, vcs::VcsError>> provider_revision_info(
      std::string revision) override;
  asio::awaitable<std::expected<std::string, vcs::VcsError>> provider_read_file_at_revision(std::string revision,
                                                                                            std::string path) override;
  asio::awaitable<std::expected<vossel::CappedFileRead, vcs::VcsError>> provider_read_file_capped_at_revision(
      std::string revision, std::string path, std::uint64_t limit, std::uint64_t head) override;

  // DiskMoveProvider.
  asio::awaitable<std::expected<std::vector<RecordedFile>, vcs::VcsError>> dump() override;
  // The back end's "hash" of each path, in request order.
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> hash(
      std::vector<std::string> absolute_paths) override;

  const std::filesystem::path& root() const { return root_; }
  // The scope of a call that waits on the server: the closing's call token,
  // no progress.
  vossel::LogScope server_scope() const;
  // The scope of the provider's other calls: the closing's load token, no
  // progress.
  vossel::LogScope load_scope() const;

 private:
  vossel::BackendReadContext context(const vossel::LogScope& scope) const;

  std::filesystem::path root_;
  SharedEngineEnvironment environment_;
  SharedProjectClosing closing_;
};

// The status record of the back end's status report.
VosselStatus vossel_status_from_backend(const vossel::BackendStatus& status);
// The engine reports new (untracked or added) files with the folder kind;
// such an entry whose path is a file or a link on disk gets that kind.
void correct_new_entry_kinds(const std::filesystem::path& root, VosselStatus& status);
// A walked revision as the service keeps it.
VosselRevisionEntry revision_entry_from_history(const vossel::HistoryEntry& entry);

// The content address of `path` at `revision`: the first listed entry of that
// path (compared component by component, so "a//b/" is "a/b") with an
// address; `Internal` "vossel resolve_blob_address: `{path}` is a directory
// at revision `{revision}`" when the path is listed as a folder; else the
// first entry with any address; none: `Internal` "vossel
// resolve_blob_address: `{path}` not found at revision `{revision}`".
std::expected<std::string, vcs::VcsError> pick_blob_address(const std::vector<ListingEntry>& entries,
                                                            std::string_view path, std::string_view revision);

// The back end's scanning status and "HEAD" resolution, for the flows that
// take them as a record of functions.
vossel::BackendQueries engine_backend_queries();

// "tw2-vossel-blob-{uuid}.tmp" in the system's temporary folder, unique per
// call.
std::filesystem::path blob_temp_path();
// The whole content of a file the engine wrote; a failure to open or read it
// is `Io` with the system's error.
std::expected<std::string, vcs::VcsError> read_blob_file(const std::filesystem::path& path);

}  // namespace tw2::vossel_service
