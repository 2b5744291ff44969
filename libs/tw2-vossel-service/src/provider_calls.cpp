/*
 * Runs the service's engine reads as coroutines and converts the backend's records into the
 * service's own types. The backend calls return their results directly, so a coroutine here
 * occupies its thread until the engine answers. Unless the caller brings a log scope, the scope's
 * cancellation token comes from ProjectClosing, which keeps two: close() cancels the one behind
 * the remote branch listing, abandon() the one behind the local loads. reopen() then replaces
 * those already cancelled, so that later calls can run.
 */
#include "tw2/vossel_service/provider_calls.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "tw2/vcs/uuid_text.hpp"
#include "tw2/vossel/files_ops.hpp"
#include "tw2/vossel/read_history.hpp"
#include "tw2/vossel/read_history_walks.hpp"
#include "tw2/vossel_service/event_records.hpp"

namespace tw2::vossel_service {

namespace fs = std::filesystem;

VosselStatus vossel_status_from_backend(const vossel::BackendStatus& status) {
  VosselStatus out;
  out.branch_name = status.branch_name;
  out.branch_id = status.branch;
  out.revision = status.revision;
  out.revision_local = status.local_revision;
  out.revision_staged = status.staged_revision;
  out.revision_merged = status.merged_revision;
  // Carried over by number, so both enumerations must give a relation the same value; reordering
  // one of them changes the meaning without a compile error.
  out.divergence = static_cast<VosselDivergence>(static_cast<std::uint32_t>(status.sync_relation));
  out.divergence_count = status.distance;
  out.local_revision_number = status.revision_number;
  out.remote_revision_number = status.remote_revision_number;
  out.has_local_head_elsewhere = status.heads_differ;
  out.merge_in_progress = status.merge_in_progress;
  out.entries.reserve(status.entries.size());
  for (const vossel::BackendStatusEntry& e : status.entries) out.entries.push_back(vossel_status_entry_from_backend(e));
  return out;
}

VosselRevisionEntry revision_entry_from_history(const vossel::HistoryEntry& entry) {
  VosselRevisionEntry out;
  out.id = entry.identifier;
  out.branch = entry.branch;
  out.message = entry.message;
  out.author = entry.creator;
  out.committer = entry.committer;
  out.parent = entry.parent;
  out.author_id = entry.user;
  out.merge_parent = entry.merge_parent;
  out.order = entry.number;
  out.time = entry.timestamp;
  out.server_merge = entry.fast_forward_merge;
  out.local = entry.local;
  out.remote = entry.on_server;
  return out;
}

// Three passes over the listing, strongest match first: the wanted path with content, then the
// wanted path without content, which is the directory error, then the first entry that has an
// address at all. The not-found error is thus left for a listing in which no entry has an address
// and none is the wanted path.
std::expected<std::string, vcs::VcsError> pick_blob_address(const std::vector<ListingEntry>& entries,
                                                            std::string_view path, std::string_view revision) {
  // Component by component: a folder named with a closing "/" is still that
  // folder, not a path that the listing lacks.
  const std::string wanted = vossel::normalised_path_key(fs::path(std::string(path)));
  const auto is_wanted = [&wanted](const ListingEntry& e) { return vossel::normalised_path_key(e.path) == wanted; };
  for (const ListingEntry& e : entries)
    if (e.address() && is_wanted(e)) return *e.address();
  // A folder has no content of its own: never answered with a file's.
  for (const ListingEntry& e : entries)
    if (!e.address() && is_wanted(e))
      return std::unexpected(vcs::VcsError::internal("vossel resolve_blob_address: `" + std::string(path) +
                                                     "` is a directory at revision `" + std::string(revision) + "`"));
  for (const ListingEntry& e : entries)
    if (e.address()) return *e.address();
  return std::unexpected(vcs::VcsError::internal("vossel resolve_blob_address: `" + std::string(path) +
                                                 "` not found at revision `" + std::string(revision) + "`"));
}

// Makes a name and no file; the fresh UUID keeps reads that run at the same time from sharing one.
fs::path blob_temp_path() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / ("tw2-vossel-blob-" + vcs::new_uuid_v4() + ".tmp");
}

std::expected<std::string, vcs::VcsError> read_blob_file(const fs::path& path) {
  const auto failure = [] {
    // A stream can fail without setting errno; EIO then keeps the error code from reading as
    // success. For the same reason errno is cleared before the open.
    const int code = errno != 0 ? errno : EIO;
    return vcs::VcsError::io(std::error_code(code, std::generic_category()));
  };
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(failure());
  // Through `read`: the stream buffer's iterators throw on a failed read
  // instead of setting the stream's state.
  std::string bytes;
  // The byte count, not the stream's state, ends the loop, since a short last read already marks
  // the stream as failed. A file of 5000 bytes gives 4096, then 904, which is still appended, then
  // 0.
  char buffer[4096];
  while (in.read(buffer, sizeof buffer), in.gcount() > 0) bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
  // Reaching the end sets the eof and fail bits too, so only the bad bit tells a real read error.
  if (in.bad()) return std::unexpected(failure());
  return bytes;
}

vcs::CancellationToken ProjectClosing::call_token() const {
  std::lock_guard lock(mutex_);
  return token_.child_token();
}

void ProjectClosing::close() {
  vcs::CancellationToken token;
  {
    // Copied under the lock because reopen() may be replacing the token at the same moment.
    std::lock_guard lock(mutex_);
    token = token_;
  }
  // Outside the lock: cancelling runs the waiting calls' callbacks.
  token.cancel();
}

vcs::CancellationToken ProjectClosing::load_token() const {
  std::lock_guard lock(mutex_);
  return load_token_.child_token();
}

// Separate from close() so that loads can run on after the server calls are cut:
// VosselProjectTasks::stop() closes first and abandons only when a task outlasts the grace period.
void ProjectClosing::abandon() {
  vcs::CancellationToken token;
  {
    std::lock_guard lock(mutex_);
    token = load_token_;
  }
  token.cancel();
}

void ProjectClosing::reopen() {
  std::lock_guard lock(mutex_);
  // A token that is still live stays in place, so calls already holding a child of it remain
  // within reach of the next close().
  if (token_.is_cancelled()) token_ = vcs::CancellationToken();
  if (load_token_.is_cancelled()) load_token_ = vcs::CancellationToken();
}

EngineProvider::EngineProvider(fs::path root, SharedEngineEnvironment environment, SharedProjectClosing closing)
    : root_(std::move(root)), environment_(std::move(environment)), closing_(std::move(closing)) {
  // context() dereferences the environment without a check, so a null one is replaced here.
  if (!environment_) environment_ = new_engine_globals_with_product();
}

vossel::LogScope EngineProvider::server_scope() const {
  // Without a ProjectClosing the call gets a token of its own, which close() does not reach.
  return vossel::LogScope{closing_ ? closing_->call_token() : vcs::CancellationToken(), std::nullopt};
}

vossel::LogScope EngineProvider::load_scope() const {
  return vossel::LogScope{closing_ ? closing_->load_token() : vcs::CancellationToken(), std::nullopt};
}

vossel::BackendReadContext EngineProvider::context(const vossel::LogScope& scope) const {
  // The identity is read from the shared environment for each context rather than stored at
  // construction.
  return vossel::BackendReadContext{root_, read_environment_identity(*environment_), scope};
}

// Settles the kind of new entries by what is on disk, as the status may give them as directories.
// Links are not followed: an untracked link to a folder becomes Symlink, while a real folder stays
// Directory. An entry that cannot be examined keeps its kind.
void correct_new_entry_kinds(const fs::path& root, VosselStatus& status) {
  for (VosselStatusEntry& e : status.entries) {
    if (e.kind != VosselNodeKind::Directory) continue;
    if (e.status != VosselFileStatus::Untracked && e.status != VosselFileStatus::Added) continue;
    std::error_code ec;
    const fs::file_status on_disk = fs::symlink_status(root / e.path, ec);
    if (ec) continue;
    if (fs::is_regular_file(on_disk))
      e.kind = VosselNodeKind::File;
    else if (fs::is_symlink(on_disk))
      e.kind = VosselNodeKind::Symlink;
  }
}

asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> EngineProvider::provider_status(
    bool scan, const vossel::LogScope& scope) {
  auto status = vossel::backend_status(context(scope), scan);
  if (!status) co_return std::unexpected(status.error());
  VosselStatus out = vossel_status_from_backend(*status);
  correct_new_entry_kinds(root_, out);
  co_return out;
}

asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> EngineProvider::provider_scoped_status(
    std::vector<std::string> scopes, const vossel::LogScope& scope) {
  // Scans in every case, whereas provider_status leaves that to its caller.
  auto status = vossel::backend_status(context(scope), true, std::move(scopes));
  if (!status) co_return std::unexpected(status.error());
  VosselStatus out = vossel_status_from_backend(*status);
  correct_new_entry_kinds(root_, out);
  co_return out;
}

asio::awaitable<std::expected<std::vector<ListingEntry>, vcs::VcsError>> EngineProvider::provider_listing(
    std::optional<std::string> revision, const vossel::LogScope& scope) {
  if (revision) co_return vossel::backend_dump_at_rev(context(scope), *revision);
  co_return vossel::backend_dump(context(scope));
}

asio::awaitable<std::expected<std::vector<vossel::BranchEntry>, vcs::VcsError>> EngineProvider::provider_branch_list() {
  // Under the load scope, so close() lets this listing finish and abandon() cancels it.
  co_return vossel::backend_branch_list(context(load_scope()));
}

asio::awaitable<std::expected<std::vector<vossel::BranchEntry>, vcs::VcsError>>
EngineProvider::provider_branch_list_remote() {
  // The one call without a limit of its own that waits on the server.
  co_return vossel::backend_branch_list_remote(context(server_scope()));
}

asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> EngineProvider::provider_history(
    WalkRequest request) {
  vossel::HistoryRequest walk;
  // Saturated: a wrap to 0 would lift the limit altogether.
  const std::uint32_t end =
      request.length > UINT32_MAX - request.offset ? UINT32_MAX : request.offset + request.length;
  // The limit counts from the start of the walk, skipped entries included: offset 100 with length
  // 50 gives 150, not 50.
  walk.limit = end;
  walk.offset = request.offset;
  // A scope in the request replaces the load scope, and with it the token that abandon() cancels.
  walk.context = context(request.scope ? *request.scope : load_scope());
  walk.remote_heads = std::move(request.remote_heads);
  walk.query.branch = std::move(request.branch);
  walk.query.length = end;
  auto entries = vossel::backend_history(walk);
  if (!entries) co_return std::unexpected(entries.error());
  std::vector<VosselRevisionEntry> out;
  out.reserve(entries->size());
  for (const vossel::HistoryEntry& e : *entries) out.push_back(revision_entry_from_history(e));
  co_return out;
}

asio::awaitable<std::expected<std::vector<vossel::ChangedPath>, vcs::VcsError>> EngineProvider::provider_diff(
    std::string from_revision, std::string to_revision) {
  co_return vossel::backend_diff(context(load_scope()), from_revision, to_revision);
}

asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> EngineProvider::provider_ancestors_from(
    std::string revision, std::optional<std::uint32_t> limit) {
  auto walked = vossel::backend_ancestors_from(context(load_scope()), revision, limit);
  if (!walked) co_return std::unexpected(walked.error());
  std::vector<VosselRevisionEntry> out;
  out.reserve(walked->size());
  for (const vossel::HistoryEntry& e : *walked) out.push_back(revision_entry_from_history(e));
  co_return out;
}

asio::awaitable<std::expected<vossel::RevisionInfo, vcs::VcsError>> EngineProvider::provider_revision_info(
    std::string revision) {
  co_return vossel::backend_revision_info(context(load_scope()), revision);
}

asio::awaitable<std::expected<std::string, vcs::VcsError>> EngineProvider::provider_read_file_at_revision(
    std::string revision, std::string path) {
  const std::string identity = read_environment_identity(*environment_);
  const fs::path temp = blob_temp_path();
  // Removes the file on every way out, including a failed write. It is destroyed after the
  // returned content has been read, and a file that was never created is no error.
  struct RemoveTemp {
    fs::path path;
    ~RemoveTemp() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove_temp{temp};
  vossel::BackendQueries queries = engine_backend_queries();
  auto written = vossel::backend_file_write(queries, root_, identity, revision, path, temp.string(), load_scope());
  if (!written) co_return std::unexpected(written.error());
  co_return read_blob_file(temp);
}

asio::awaitable<std::expected<vossel::CappedFileRead, vcs::VcsError>>
VosselProvider::provider_read_file_capped_at_revision(std::string revision, std::string path, std::uint64_t limit,
                                                      std::uint64_t head) {
  // The whole file is in memory before the cut, so the limit bounds what is returned and not what
  // is read.
  auto bytes = co_await provider_read_file_at_revision(std::move(revision), std::move(path));
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  vossel::CappedFileRead out;
  out.size = bytes->size();
  out.whole = bytes->size() <= limit;
  // With limit 1000 and head 100, a file of 1000 bytes comes back whole and one of 1001 as its
  // first 100 bytes, with size still 1001. The size has to be taken earlier, as the move empties
  // the source.
  out.bytes = out.whole ? std::move(*bytes) : bytes->substr(0, static_cast<std::size_t>(std::min(head, out.size)));
  co_return out;
}

asio::awaitable<std::expected<vossel::CappedFileRead, vcs::VcsError>>
EngineProvider::provider_read_file_capped_at_revision(std::string revision, std::string path, std::uint64_t limit,
                                                      std::uint64_t head) {
  // Hands limit and head to the backend instead of cutting a full read.
  co_return vossel::read_file_capped_at_revision(context(load_scope()), revision, path, limit, head);
}

asio::awaitable<std::expected<std::vector<RecordedFile>, vcs::VcsError>> EngineProvider::dump() {
  auto listing = vossel::backend_dump(context(load_scope()));
  if (!listing) co_return std::unexpected(listing.error());
  std::vector<RecordedFile> out;
  for (const ListingEntry& e : *listing) {
    // Entries without an address are folders, which have no content to record.
    if (!e.address()) continue;
    out.push_back({e.path, *e.address(), e.size});
  }
  co_return out;
}

asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> EngineProvider::hash(
    std::vector<std::string> absolute_paths) {
  co_return vossel::backend_hash(context(load_scope()), absolute_paths);
}

// The callables capture nothing and take root, identity and scope as arguments, so the returned
// object does not depend on a provider staying alive.
vossel::BackendQueries engine_backend_queries() {
  vossel::BackendQueries queries;
  queries.status_scanned = [](const fs::path& root, const std::string& identity,
                              const vossel::LogScope& scope) -> std::expected<vossel::ScannedStatus, vcs::VcsError> {
    auto status = vossel::backend_status(vossel::BackendReadContext{root, identity, scope}, true);
    if (!status) return std::unexpected(status.error());
    return vossel::scanned_status_of(*status);
  };
  queries.local_head = [](const fs::path& root, const std::string& identity, const std::string& revision,
                          const vossel::LogScope& scope) -> std::expected<std::string, vcs::VcsError> {
    return vossel::backend_local_head(vossel::BackendReadContext{root, identity, scope}, revision);
  };
  return queries;
}

}  // namespace tw2::vossel_service
