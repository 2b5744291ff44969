/*
 * Answers one page of a file's history, reading the engine through a FileHistorySource and keeping
 * built histories in a FileHistoryCache. The action picks the path and start revision, then takes
 * the history from the cache or builds it from a walk, marking each version as local, remote or
 * synced. Merge sides are costly, so they are looked up only for the window asked for, and the
 * entry's resolved flag records that this was done. The enlarged history goes back to the cache,
 * so later pages add to it.
 */
#include "tw2/vossel_service/file_history.hpp"

#include <algorithm>
#include <set>

#include "tw2/logging/event.hpp"
#include "tw2/vossel/read_history_walks.hpp"
#include "tw2/vossel_service/provider_calls.hpp"

namespace tw2::vossel_service {

namespace {

constexpr std::string_view kFileHistoryTarget = "tw2_vossel_service::actions::file_history";
constexpr std::uint32_t kWalkLimit = 10000;
// Cancellation is tested between chunks, so up to 8 lookups may still run after a cancel.
constexpr std::size_t kMergeLookupChunk = 8;
// The merge side needs one version, close to the merge parent.
constexpr std::uint32_t kMergeSideLength = 1;
constexpr std::uint32_t kMergeSideDepth = 10;

// Paths are compared and keyed in this form, so "a\b" and "a/b" name the same file.
std::string forward_slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// An empty text does not count as zeros; callers test for it separately.
bool only_zeros(std::string_view text) {
  return !text.empty() && text.find_first_not_of('0') == std::string_view::npos;
}

// Passes each query on to the blocking engine calls: the coroutines have no suspension point of
// their own, so the calling thread is held until the engine answers.
class EngineFileHistorySource final : public FileHistorySource {
 public:
  EngineFileHistorySource(std::filesystem::path root, SharedEngineEnvironment environment,
                          vcs::CancellationToken cancel)
      : root_(std::move(root)), environment_(std::move(environment)), cancel_(std::move(cancel)) {}

  asio::awaitable<std::expected<std::string, vcs::VcsError>> local_head() override {
    co_return vossel::backend_local_head(context(), "HEAD");
  }
  asio::awaitable<std::expected<vossel::FileHistoryWalk, vcs::VcsError>> walk(std::string path, std::string start,
                                                                              std::uint32_t limit) override {
    co_return vossel::walk_file_history(context(), path, start, limit);
  }
  asio::awaitable<std::expected<vossel::FileHistoryPage, vcs::VcsError>> versions_at(std::string path,
                                                                                     std::string revision,
                                                                                     std::uint32_t length,
                                                                                     std::uint32_t depth) override {
    co_return vossel::backend_file_history_page(context(), path, revision, length, depth);
  }
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> ancestors(
      std::string revision, std::uint32_t limit) override {
    auto walked = vossel::backend_ancestors_from(context(), revision, limit);
    if (!walked) co_return std::unexpected(walked.error());
    std::vector<VosselRevisionEntry> out;
    for (const auto& e : *walked) out.push_back(revision_entry_from_history(e));
    co_return out;
  }

 private:
  // Built anew for each query, so the environment's identity is read at the time of the call and
  // not fixed when the source is made.
  vossel::BackendReadContext context() const {
    return {root_, read_environment_identity(*environment_), vossel::LogScope{cancel_, std::nullopt}};
  }
  std::filesystem::path root_;
  SharedEngineEnvironment environment_;
  vcs::CancellationToken cancel_;
};

// The state is known only by the end of the message; if that wording changes, a project without
// revisions gets an error and not an empty page.
bool ends_with_no_revisions(const vcs::VcsError& error) {
  const auto* internal = error.get_if<vcs::vcs_errors::Internal>();
  return internal && internal->text.ends_with("has no revisions");
}

// False as well for errors that are not a failed command and so carry no exit code.
bool error_is_code(const vcs::VcsError& error, std::int32_t status) {
  const auto* failed = error.get_if<vcs::vcs_errors::CommandFailed>();
  return failed && failed->exit_code == status;
}

// Expands the window of `history` that starts at `start`; stops early,
// marking nothing more, when cancelled.
asio::awaitable<void> expand_merges(FileHistorySource& source, vcs::FileHistory& history, std::size_t start,
                                    std::size_t limit, const vcs::CancellationToken& cancel) {
  const std::size_t n = history.entries.size();
  const std::size_t begin = std::min(start, n);
  // Written so that start + limit cannot overflow. With 50 entries, start 40 and limit 20 give 40
  // to 50; start 60 gives an empty window.
  const std::size_t end = begin + std::min(limit, n - begin);
  std::vector<std::size_t> pending;
  std::vector<MergeSideRequest> requests;
  for (std::size_t i = begin; i < end; ++i) {
    if (history.entries[i].resolved) continue;
    // Entries without a merge parent are pending too: they need no lookup but must be marked
    // resolved, or window_resolved would never hold for them.
    pending.push_back(i);
    if (auto request = merge_side_request(history.entries, i)) requests.push_back(std::move(*request));
  }
  // Indices whose lookup failed. They stay unresolved, so a later request for the same window
  // tries them again.
  std::set<std::size_t> failed;
  for (std::size_t at = 0; at < requests.size(); at += kMergeLookupChunk) {
    if (cancel.is_cancelled()) co_return;
    // The lookups block on the engine, so a chunk runs one after another.
    for (std::size_t k = at; k < std::min(at + kMergeLookupChunk, requests.size()); ++k) {
      vcs::FileHistoryEntry& entry = history.entries[requests[k].index];
      auto side = co_await lookup_merge_side_version(source, requests[k]);
      if (!side) {
        logging::log(logging::Level::Warn, kFileHistoryTarget, "vossel: merge-side lookup failed",
                     {{"error", side.error().display()}});
        failed.insert(requests[k].index);
        continue;
      }
      // The lookup worked but the file has no version on the merge side: a final answer, unlike a
      // failure.
      if (!*side) {
        entry.merged.reset();
        continue;
      }
      const vossel::FileHistoryEntry& version = **side;
      const std::string content = version.content_hash.value_or("");
      // The merge side is recorded only when both content hashes are known and differ; a missing
      // or equal hash clears it.
      if (!entry.content_lookup || content.empty() || content == *entry.content_lookup) {
        entry.merged.reset();
      } else {
        entry.merged =
            vcs::MergedCommit{version.identifier, version.creator, version.user, version.timestamp, version.message};
      }
    }
  }
  // After a cancel no entry is marked, even if its lookup was done; the next request repeats the
  // work.
  if (cancel.is_cancelled()) co_return;
  for (std::size_t i : pending)
    if (!failed.contains(i)) history.entries[i].resolved = true;
}

// Uses the same clamping as expand_merges, so both judge the same entries. An empty window counts
// as resolved.
bool window_resolved(const vcs::FileHistory& history, std::size_t start, std::size_t limit) {
  const std::size_t n = history.entries.size();
  const std::size_t begin = std::min(start, n);
  const std::size_t end = begin + std::min(limit, n - begin);
  for (std::size_t i = begin; i < end; ++i)
    if (!history.entries[i].resolved) return false;
  return true;
}

}  // namespace

// Hands out a value and not a reference into the cache: the action changes its history across
// suspension points, when the lock is no longer held, and returns it through put.
std::optional<vcs::FileHistory> FileHistoryCache::get(const FileHistoryCacheKey& key) {
  std::lock_guard lock(mutex_);
  return vcs::clone_cached_file_history(vcs::file_history_cache_get(cache_, key));
}

void FileHistoryCache::put(FileHistoryCacheKey key, vcs::FileHistory value) {
  std::lock_guard lock(mutex_);
  vcs::file_history_cache_put(cache_, std::move(key), std::move(value));
}

std::size_t FileHistoryCache::size() const {
  std::lock_guard lock(mutex_);
  return cache_.pairs.size();
}

std::unique_ptr<FileHistorySource> engine_file_history_source(const VosselService& service,
                                                              vcs::CancellationToken cancel) {
  return std::make_unique<EngineFileHistorySource>(service.root(), service.environment(), std::move(cancel));
}

// Stores the normalised form that contains() searches for; the comparison is case-sensitive.
void PathNameList::push(std::string_view path) { names_.push_back(forward_slashes(path)); }

bool PathNameList::contains(std::string_view path) const {
  const std::string wanted = forward_slashes(path);
  return std::find(names_.begin(), names_.end(), wanted) != names_.end();
}

// Adds to what is already in the list, so the caller's order of calls decides where these versions
// appear.
void append_remote_only_entries(std::vector<vcs::FileHistoryEntry>& entries,
                                const std::vector<vossel::FileHistoryEntry>& records) {
  for (const auto& r : records) entries.push_back(file_version_to_history_entry(r, vcs::SyncState::RemoteOnly));
}

// The index must lie within the entries. It travels with the request so that the answer can be
// written back to the right entry.
std::optional<MergeSideRequest> merge_side_request(const std::vector<vcs::FileHistoryEntry>& entries,
                                                   std::size_t index) {
  const vcs::FileHistoryEntry& entry = entries[index];
  if (!entry.merge_parent_id) return std::nullopt;
  return MergeSideRequest{entry.path, index, *entry.merge_parent_id};
}

// Keeps two outcomes apart: an empty optional says the merge side has no such file, while an error
// says the question could not be answered.
asio::awaitable<std::expected<std::optional<vossel::FileHistoryEntry>, vcs::VcsError>> lookup_merge_side_version(
    FileHistorySource& source, MergeSideRequest request) {
  using Result = std::expected<std::optional<vossel::FileHistoryEntry>, vcs::VcsError>;
  auto page = co_await source.versions_at(request.path, request.merge_parent, kMergeSideLength, kMergeSideDepth);
  if (!page) {
    if (error_is_code(page.error(), vossel::kFileNotFoundStatus)) co_return Result(std::nullopt);
    co_return std::unexpected(page.error());
  }
  // An error inside the page counts only when no entry came with it; a version that was read is
  // used regardless.
  if (page->entries.empty() && page->error && !error_is_code(*page->error, vossel::kFileNotFoundStatus))
    co_return std::unexpected(*page->error);
  PathNameList names(request.path);
  // Drops the version if it belongs to another file, which leaves the page empty and the answer
  // "none".
  cut_at_foreign_versions(names, page->entries);
  if (page->entries.empty()) co_return Result(std::nullopt);
  co_return Result(page->entries.front());
}

// Keeps the leading records that belong to the file known by the names in the list, and returns
// the path of the first foreign one. With the list {a} and the records a (previously b), b, c, the
// first record adds b, the second is accepted through it, and the third is cut: two records remain
// and "c" is returned.
std::optional<std::string> cut_at_foreign_versions(PathNameList& list, std::vector<vossel::FileHistoryEntry>& records) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    vossel::FileHistoryEntry& r = records[i];
    if (r.path.empty()) {
      r.path = list.last();
    } else if (!list.contains(r.path) && !(r.previous_path && list.contains(*r.previous_path))) {
      // Copied before the resize, which destroys the record that r refers to.
      std::string foreign = r.path;
      records.resize(i);
      return foreign;
    }
    // Learned only after the record is accepted, so that the records after it may use the earlier
    // name.
    if (r.previous_path) list.push(*r.previous_path);
  }
  return std::nullopt;
}

vcs::FileHistoryEntry file_version_to_history_entry(const vossel::FileHistoryEntry& record, vcs::SyncState sync) {
  vcs::FileHistoryEntry e;
  e.commit_id = record.identifier;
  // An empty or all-zero id means that there is no parent.
  if (!record.parent.empty() && !only_zeros(record.parent)) e.parent_id = record.parent;
  e.merge_parent_id = record.merge_parent;
  e.is_merge = record.merge_parent.has_value();
  e.path = record.path;
  // A change code above 3 is shown as Added and not cast.
  e.change = record.change <= 3 ? static_cast<vcs::FileChange>(record.change) : vcs::FileChange::Added;
  if (e.change == vcs::FileChange::Renamed) e.old_path = record.previous_path;
  // The version's own revision holds its content; a deletion has none and
  // takes the older version's preview afterwards.
  if (e.change != vcs::FileChange::Deleted)
    e.thumbnail_key = "ver:" + record.identifier + "|" + forward_slashes(record.path);
  e.content_locator = record.content_locator;
  if (e.change != vcs::FileChange::Deleted) e.size = record.size;
  e.author = record.creator;
  e.author_id = record.user;
  e.author_timestamp = record.timestamp;
  // The record has a single time, which serves for both author and committer.
  e.committer_timestamp = record.timestamp;
  e.message = record.message;
  // An empty hash is left unset, so expand_merges treats it as unknown and does not compare it.
  if (record.content_hash && !record.content_hash->empty()) e.content_lookup = record.content_hash;
  e.sync = sync;
  return e;
}

// Cancellation is reported as an error even when a page is ready. Failures on the remote side are
// milder: they are logged, the page is still served with less detail, and the history is not
// cached.
asio::awaitable<std::expected<vcs::FileHistoryPage, vcs::VcsError>> service_file_history_action(
    VosselService& service, FileHistorySource& source, FileHistoryCache& cache, vcs::CancellationToken cancel,
    std::string path, vcs::FileHistoryAnchor window, std::uint32_t limit) {
  using Page = std::expected<vcs::FileHistoryPage, vcs::VcsError>;
  VosselState& state = service.state();
  const std::string requested = forward_slashes(path);
  // With a pinned revision the walk starts there and no remote head is read, so the versions keep
  // the sync state Unknown.
  const std::optional<std::string> pinned = state.pinned_revision();
  std::string history_path = requested;
  // A file renamed in the working copy is looked up by its former name: with a rename from old.txt
  // to new.txt, a request for new.txt walks old.txt. Each rename is compared with the requested
  // path, so chains are not followed.
  state.changes.with_value([&](const ChangesState& changes) {
    for (const auto& [to, from] : changes.renames)
      if (std::filesystem::path(to) == std::filesystem::path(requested)) history_path = forward_slashes(from);
  });

  std::string start;
  std::optional<std::string> remote_head;
  if (pinned) {
    start = *pinned;
  } else {
    auto head = co_await source.local_head();
    if (!head) {
      // A project without revisions is a normal state and gives an empty, complete page.
      if (ends_with_no_revisions(head.error())) {
        vcs::FileHistoryPage empty;
        empty.complete = true;
        co_return empty;
      }
      co_return std::unexpected(head.error());
    }
    start = *head;
    if (auto branch = state.current_branch.read()) remote_head = state.remote_head_for(branch->id);
  }
  // Both heads are part of the key, so a history built before either moved is not found again.
  FileHistoryCacheKey key{history_path, start, pinned, remote_head};

  std::optional<vcs::FileHistory> history = cache.get(key);
  // A cached history passed the test for storing earlier, so it may be put back with more merge
  // sides; a new one is judged after it is built.
  bool store = history.has_value();
  if (history) {
    const std::size_t offset = vcs::file_history_window_start(window, history->entries, limit);
    if (window_resolved(*history, offset, limit)) {
      if (cancel.is_cancelled()) co_return Page(std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{})));
      co_return vcs::slice_file_history_window(*history, offset, limit);
    }
  } else {
    auto walked = co_await source.walk(history_path, start, kWalkLimit);
    if (!walked) co_return std::unexpected(walked.error());
    // An early stop still gives a page, but keeping it would repeat the shortened history for
    // later requests.
    bool incomplete = walked->stopped_early;

    enum class Marking { Unknown, Synced, Split } marking = Marking::Unknown;
    std::shared_ptr<const HeadSplit> split;
    // With equal heads there is nothing to divide, so the ancestry walk is saved.
    if (remote_head && *remote_head == start) {
      marking = Marking::Synced;
    } else if (remote_head) {
      // Holds the source by reference, which is enough because head_split is awaited right here.
      // The lambda is no coroutine itself and moves the revision into the call.
      AncestorsFrom ancestors = [&source](std::string revision, std::uint32_t n) {
        return source.ancestors(std::move(revision), n);
      };
      auto divided = co_await head_split(service.file_history_split(), ancestors, start, *remote_head);
      if (!divided) {
        if (divided.error().is<vcs::vcs_errors::Cancelled>()) co_return std::unexpected(divided.error());
        logging::log(logging::Level::Warn, kFileHistoryTarget, "vossel: the remote head's line is unreadable",
                     {{"error", divided.error().display()}});
        // The sync state stays Unknown for this answer; not caching it lets the next request try
        // again.
        incomplete = true;
      } else if (*divided) {
        // A null split means that the walk gave up. The versions stay Unknown, yet the history may
        // be cached, as head_split would repeat that answer for these heads.
        split = *divided;
        marking = Marking::Split;
      }
    }

    vcs::FileHistory built;
    if (marking == Marking::Split && !split->remote_only.empty()) {
      // Asks for one more than the number of remote-only revisions, so 3 give a limit of 4. The
      // minimum is taken before the cast, so a large set cannot be cut to a small number.
      const std::uint32_t length =
          static_cast<std::uint32_t>(std::min<std::size_t>(split->remote_only.size() + 1, kWalkLimit));
      auto remote = co_await source.walk(history_path, *remote_head, length);
      if (!remote) {
        if (remote.error().is<vcs::vcs_errors::Cancelled>()) co_return std::unexpected(remote.error());
        logging::log(logging::Level::Warn, kFileHistoryTarget, "vossel: file history of the remote head unreadable",
                     {{"path", history_path}, {"error", remote.error().display()}});
        incomplete = true;
      } else {
        if (remote->stopped_early) incomplete = true;
        std::vector<vossel::FileHistoryEntry> remote_only;
        for (auto& r : remote->entries)
          if (split->remote_only.contains(r.identifier)) remote_only.push_back(std::move(r));
        // Remote-only versions go in first, so they stand before those of the local walk.
        append_remote_only_entries(built.entries, remote_only);
      }
    }
    for (const auto& r : walked->entries) {
      vcs::SyncState sync = vcs::SyncState::Unknown;
      if (marking == Marking::Synced) sync = vcs::SyncState::Synced;
      if (marking == Marking::Split)
        sync = split->local_only.contains(r.identifier) ? vcs::SyncState::LocalOnly : vcs::SyncState::Synced;
      built.entries.push_back(file_version_to_history_entry(r, sync));
    }
    // Runs once all versions are in the list, since a deletion takes its preview from an older
    // one.
    vcs::carry_forward_deleted_content(built.entries);
    built.backup_runs = vcs::group_automatic_backup_commits(built.entries);
    built.complete = walked->complete;
    if (cancel.is_cancelled()) co_return Page(std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{})));
    history = std::move(built);
    store = !incomplete;
  }

  // Computed again because the history may just have been built.
  const std::size_t offset = vcs::file_history_window_start(window, history->entries, limit);
  co_await expand_merges(source, *history, offset, limit, cancel);
  // Must precede the put, which moves the history away.
  vcs::FileHistoryPage page = vcs::slice_file_history_window(*history, offset, limit);
  // Storing after a cancel does no harm: entries not yet looked up are still unresolved.
  if (store) cache.put(std::move(key), std::move(*history));
  if (cancel.is_cancelled()) co_return Page(std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{})));
  co_return page;
}

}  // namespace tw2::vossel_service
