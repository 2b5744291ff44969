/*
 * Builds one page of a file's git history, newest upstream versions first, each with its sync
 * state. load_file_history resolves the viewed ref and its upstream to object ids, looks in the
 * shared cache, and on a miss runs the log walks that build_full_history joins into one list.
 * complete_window then fills in blob sizes and merged commits for the requested window alone, so a
 * long history does not cost a look-up per entry. The cache is the one shared state: its mutex is
 * held for reads and writes of the cache, not while git runs. Sync states and window details are
 * allowed to be missing, but a failed walk of the head fails the load.
 */
#include "tw2/git/file_history.hpp"

#include <algorithm>
#include <cctype>
#include <future>
#include <set>

#include "tw2/git/command.hpp"
#include "tw2/git/commit_files.hpp"
#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/history.hpp"
#include "tw2/git/object_batch.hpp"
#include "tw2/git/text.hpp"
#include "../file_util.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;
namespace ve = vcs::vcs_errors;
using vcs::FileHistory;
using vcs::FileHistoryEntry;
using vcs::SyncState;

// Accepts the two lengths of a full hexadecimal object id, 40 digits for SHA-1 and 64 for SHA-256.
// A branch name or an abbreviated id such as "1a2b3c4" is refused.
bool full_object_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Also true for an empty id, which has no character other than '0'; file_history_entry_from_log
// therefore tests for empty first.
bool all_zeros(std::string_view id) { return id.find_first_not_of('0') == std::string_view::npos; }

// Literal pathspecs make git take a file name such as "a[1].txt" or "*.md" as it stands instead of
// as a pattern that could match other files.
GitCommand file_log_command(const GitRunnerHandles& handles, const fs::path& work_dir) {
  GitCommand c = git_command_literal_pathspecs(new_git_command(handles, work_dir));
  c.lock_mode = GitLockMode::Unserialized;
  return c;
}

// A record that does not parse is dropped without an error, so it costs one entry and not the
// history. run_file_log passes a temporary string, so the records must not keep views into
// `output`.
std::vector<FileLogRecord> parse_file_log_output(std::string_view output) {
  std::vector<FileLogRecord> out;
  for (auto record : split_git_log_records(output))
    if (auto r = parse_git_file_log(record)) out.push_back(std::move(*r));
  return out;
}

vcs::MergedCommit merged_commit_of(CommitInfo c) {
  return vcs::MergedCommit{std::move(c.id), std::move(c.author), std::move(c.author_id), c.author_timestamp,
                           std::move(c.message)};
}

// The first commit of `log -1 <merge>^1..<merge><tip> -- <path>` (literal
// pathspec); none on any failure or an empty answer.
std::optional<CommitInfo> newest_commit_of_range(const GitRunnerHandles& handles, const fs::path& work_dir,
                                                 std::string_view merge, std::string_view tip, std::string_view path,
                                                 const vcs::CancellationToken& cancel) {
  if (!refuse_option_text(merge, "revision")) return std::nullopt;
  GitCommand c = file_log_command(handles, work_dir);
  // For merge "abc" and tip "^2" the range reads "abc^1..abc^2": what the second parent has and
  // the first lacks. An empty tip gives "abc^1..abc", which also holds the merge itself.
  c.add_args({"log", "-1", std::string("--format=") + std::string(kGitLogRecordFormat),
              std::string(merge) + "^1.." + std::string(merge) + std::string(tip), "--", std::string(path)});
  auto out = run_git_command_bytes(std::move(c), cancel);
  if (!out) {
    (void)attach_git_error_class(std::move(out.error()));
    return std::nullopt;
  }
  const std::string text = utf8_lossy(out->stdout_bytes);
  for (auto record : split_git_log_records(text))
    if (auto parsed = parse_git_log_record(record)) return std::move(parsed->first);
  return std::nullopt;
}

// Having no history to show is an answer and not an error. `complete` is set so that the page does
// not pass for one cut short by a shallow clone.
vcs::FileHistoryPage empty_page() {
  vcs::FileHistoryPage page;
  page.complete = true;
  return page;
}

// Returns a half-open range clamped to the list: with 10 entries and a limit of 5, a window
// starting at 8 gives {8, 10}, and one starting at 15 gives the empty {10, 10}.
std::pair<std::size_t, std::size_t> window_bounds(const FileHistoryRequest& request,
                                                  const std::vector<FileHistoryEntry>& entries) {
  const std::size_t n = entries.size();
  const std::size_t start = std::min(vcs::file_history_window_start(request.window, entries, request.limit), n);
  return {start, std::min(start + request.limit, n)};
}

// The full history of the request's path at `head` (steps a to g of the walk):
// the upstream's new versions first, then the head's, with their sync states.
struct BuiltHistory {
  FileHistory history;
  // Turns false when a walk that only serves the sync states fails: the history can still be
  // shown, but a cached copy would keep the gap after the cause has gone.
  bool cacheable = true;
};

GitExpected<BuiltHistory> build_full_history(const GitRunnerHandles& handles, const FileHistoryRequest& request,
                                             const std::string& head, const std::optional<std::string>& upstream,
                                             const vcs::CancellationToken& cancel) {
  auto head_walk = run_file_log(handles, request.work_dir, head, request.path, cancel);
  if (!head_walk) return std::unexpected(std::move(head_walk.error()));
  BuiltHistory built;
  // Cancellation leaves the flag alone because load_file_history checks the token right after the
  // build and gives the result up.
  auto absorb = [&](const vcs::VcsError& e) {
    if (!e.is<ve::Cancelled>()) built.cacheable = false;
  };

  std::vector<FileLogRecord> remote_walk;
  // Unset means that nothing is known about the remote side, while an empty set means that no
  // commit is local only. The two lead to different sync states below.
  std::optional<std::set<std::string>> local_only;
  if (upstream) {
    if (auto walk = run_file_log(handles, request.work_dir, format_rev_range(head, *upstream), request.path, cancel))
      remote_walk = std::move(*walk);
    else
      absorb(walk.error());
    if (auto set = rev_list_set(handles, request.work_dir, format_rev_range(*upstream, head), cancel))
      local_only = std::move(*set);
    else
      absorb(set.error());
  } else {
    // Without an upstream, the commits that no remote-tracking branch reaches count as local. The
    // list of remotes comes first because in a repository without any, "--not --remotes" would
    // exclude nothing and mark every version LocalOnly instead of Unknown.
    GitCommand remotes = new_git_command(handles, request.work_dir);
    remotes.arg("remote");
    remotes.lock_mode = GitLockMode::Unserialized;
    auto listed = run_git_command(std::move(remotes), cancel);
    if (listed && !trim(listed->stdout_text).empty()) {
      GitCommand c = new_git_command(handles, request.work_dir);
      c.add_args({"rev-list", head, "--not", "--remotes", "--"});
      c.lock_mode = GitLockMode::Unserialized;
      if (auto out = run_git_command(std::move(c), cancel)) {
        // The set must exist before the lines are read: empty output then yields an empty set, and
        // so Synced for every version, not Unknown.
        local_only.emplace();
        for (auto line : split(out->stdout_text, '\n'))
          if (!trim(line).empty()) local_only->emplace(trim(line));
      } else {
        absorb(out.error());
      }
    }
  }

  auto& entries = built.history.entries;
  entries.reserve(remote_walk.size() + head_walk->size());
  for (const auto& r : remote_walk) entries.push_back(file_history_entry_from_log(r, SyncState::RemoteOnly));
  for (const auto& r : *head_walk) {
    // With local_only = {A}, commit A becomes LocalOnly and commit B Synced; with no set at all,
    // both are Unknown.
    const SyncState sync = !local_only                      ? SyncState::Unknown
                           : local_only->contains(r.commit.id) ? SyncState::LocalOnly
                                                               : SyncState::Synced;
    entries.push_back(file_history_entry_from_log(r, sync));
  }
  built.history.complete = file_history_is_complete(request.work_dir);
  vcs::carry_forward_deleted_content(entries);
  built.history.backup_runs = vcs::group_automatic_backup_commits(entries);
  return built;
}

// Fills sizes and merged commits of the window's unfinished entries. A failed
// size batch leaves the window as it is; so does a token that fired while the
// merge look-ups ran, since their missing answers would otherwise be kept.
void complete_window(const GitRunnerHandles& handles, const FileHistoryRequest& request, FileHistory& history,
                     const vcs::CancellationToken& cancel) {
  const auto [start, end] = window_bounds(request, history.entries);
  // Positions in the window still to be completed. Entries resolved by an earlier load or pass are
  // left out, so calling this again on an overlapping window repeats no work for them.
  std::vector<std::uint64_t> open;
  for (std::size_t i = start; i < end; ++i)
    if (!history.entries[i].resolved) open.push_back(i);
  if (open.empty()) return;

  std::vector<std::string> ids;
  for (std::uint64_t i : open)
    if (auto locator = content_locator_at(history.entries, i)) ids.push_back(std::move(*locator));
  // Several versions can share one blob, for example after a revert. Each id is requested once,
  // and the entries find their size by id afterwards.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto sizes = read_git_objects_batch(handles, request.work_dir, ids, cancel);
  if (!sizes || cancel.is_cancelled()) return;

  // At most eight git runs at once: a window of merges must not start a
  // process per entry.
  constexpr std::size_t kLookupsInFlight = 8;
  std::vector<MergeLookup> wanted = select_merge_lookups(history.entries, open);
  std::vector<MergeLookupResult> found;
  found.reserve(wanted.size());
  // Runs in groups: 20 merges go out as 8, 8 and 4, and a group starts only when the one before
  // has finished. A fired token stops further groups.
  for (std::size_t first = 0; first < wanted.size() && !cancel.is_cancelled(); first += kLookupsInFlight) {
    std::vector<std::future<MergeLookupResult>> lookups;
    // The tasks hold references to this function's arguments. That holds because every future is
    // waited for before the loop body ends, and a future from std::async also waits in its
    // destructor if get() throws.
    for (std::size_t i = first; i < std::min(wanted.size(), first + kLookupsInFlight); ++i)
      lookups.push_back(std::async(std::launch::async, [&handles, &request, &cancel, lookup = std::move(wanted[i])] {
        return MergeLookupResult{lookup.position,
                                 find_merged_commit(handles, request.work_dir, lookup.commit_id, lookup.path, cancel)};
      }));
    for (auto& lookup : lookups) found.push_back(lookup.get());
  }
  if (cancel.is_cancelled()) return;
  // Results are written only after the cancellation check above. A merge without an answer gets
  // none and is still marked resolved below, so it is not looked up again.
  for (MergeLookupResult& r : found)
    history.entries[r.position].merged =
        r.commit ? std::optional<vcs::MergedCommit>(merged_commit_of(std::move(*r.commit))) : std::nullopt;
  // `resolved` is set last, past every early return, so an entry never counts as finished while
  // its look-ups are outstanding. A size stays unset when the entry has no locator or the batch
  // did not return its id.
  for (std::uint64_t i : open) {
    FileHistoryEntry& e = history.entries[i];
    e.size = std::nullopt;
    if (e.content_locator)
      if (auto it = sizes->find(*e.content_locator); it != sizes->end()) e.size = it->second;
    e.resolved = true;
  }
}

}  // namespace

// Walks the path along first parents, following it through renames, so a merged branch shows up as
// its merge commit. `revision` may be a single name or id, or a range.
GitExpected<std::vector<FileLogRecord>> run_file_log(const GitRunnerHandles& handles, const fs::path& work_dir,
                                                      std::string_view revision, std::string_view path,
                                                      const vcs::CancellationToken& cancel) {
  if (auto refused = refuse_option_text(revision, "revision"); !refused) return std::unexpected(refused.error());
  GitCommand c = file_log_command(handles, work_dir);
  // --raw with --no-abbrev yields the full blob ids that later serve as content locators.
  // --end-of-options keeps the revision after it from being read as an option.
  c.add_args({"log", "--first-parent", "--follow", "-M", std::string("--format=") + std::string(kGitLogRecordFormat),
              "--raw", "--no-abbrev", "--end-of-options"});
  c.arg(revision);
  c.add_args({"--", path});
  // Bytes: a commit text git could not re-encode, or a file name that is
  // not UTF-8, must not fail the whole history.
  auto out = run_git_command_bytes(std::move(c), cancel);
  if (out) return parse_file_log_output(utf8_lossy(out->stdout_bytes));
  // An unborn HEAD explains a failed walk from a name only: a walk from an
  // object id (the loader's resolved head) failed for a reason of its own.
  const bool from_object_id = full_object_id(revision.substr(0, revision.find("..")));
  if (out.error().is<ve::CommandFailed>() && !from_object_id) {
    // A repository without a first commit has an empty history, not a failed one. If the check
    // itself fails, the error of the walk is reported.
    if (auto unborn = head_is_unborn(handles, work_dir); unborn && *unborn) return std::vector<FileLogRecord>{};
  }
  return std::unexpected(attach_git_error_class(std::move(out.error())));
}

// Keeps the order of `positions` and stores each position in its look-up, so that the result can
// be put back on the right entry. A position past the end throws, through at().
std::vector<MergeLookup> select_merge_lookups(const std::vector<vcs::FileHistoryEntry>& entries,
                                              const std::vector<std::uint64_t>& positions) {
  std::vector<MergeLookup> out;
  for (std::uint64_t p : positions) {
    const FileHistoryEntry& e = entries.at(p);
    if (e.is_merge) out.push_back({e.commit_id, e.path, p});
  }
  return out;
}

// Uses the range that ends at the merge itself; complete_window calls find_merged_commit, whose
// range ends at the second parent.
MergeLookupResult lookup_merged_commit(const GitRunnerHandles& handles, const fs::path& repo_dir,
                                       const MergeLookup& lookup, const vcs::CancellationToken& cancel) {
  return {lookup.position, newest_commit_of_range(handles, repo_dir, lookup.commit_id, "", lookup.path, cancel)};
}

std::optional<std::string> content_locator_at(const std::vector<vcs::FileHistoryEntry>& entries,
                                              std::uint64_t position) {
  return entries.at(position).content_locator;
}

// Names the newest commit on the merged side that touched the path, which the first-parent walk
// does not list. In a merge of more than two parents only the second one is searched.
std::optional<CommitInfo> find_merged_commit(const GitRunnerHandles& handles, const fs::path& work_dir,
                                             std::string_view commit, std::string_view path,
                                             const vcs::CancellationToken& cancel) {
  return newest_commit_of_range(handles, work_dir, commit, "^2", path, cancel);
}

// Fills what the log record alone can tell; the size and the merged commit need further git runs
// and are left to complete_window.
vcs::FileHistoryEntry file_history_entry_from_log(const FileLogRecord& record, vcs::SyncState sync) {
  FileHistoryEntry e;
  const CommitInfo& c = record.commit;
  e.commit_id = c.id;
  e.author = c.author;
  e.author_id = c.author_id;
  e.author_timestamp = c.author_timestamp;
  e.committer_timestamp = c.committer_timestamp;
  e.message = c.message;
  // A root commit has no parents and leaves both ids unset. Two or more make a merge, of which
  // only the first two parents are kept.
  if (!c.parents.empty()) e.parent_id = c.parents[0];
  if (c.parents.size() >= 2) {
    e.merge_parent_id = c.parents[1];
    e.is_merge = true;
  }
  e.path = record.path;
  switch (record.change) {
    // A copy is shown as an addition, so it gets no old path below; a type change, such as a file
    // turned into a symlink, is shown as a modification.
    case FileChangeKind::Added:
    case FileChangeKind::Copied: e.change = vcs::FileChange::Added; break;
    case FileChangeKind::Deleted: e.change = vcs::FileChange::Deleted; break;
    case FileChangeKind::Renamed: e.change = vcs::FileChange::Renamed; break;
    case FileChangeKind::Modified:
    case FileChangeKind::TypeChanged: e.change = vcs::FileChange::Modified; break;
  }
  if (e.change == vcs::FileChange::Renamed) e.old_path = record.old_path;
  // After a deletion the new side holds git's all-zero "no object" id, so the last content is
  // taken from the old side.
  const std::string& blob = e.change == vcs::FileChange::Deleted ? record.old_blob : record.new_blob;
  // An all-zero id names no object, so such an entry gets neither a thumbnail key nor a locator,
  // and complete_window asks for no size.
  if (blob.empty() || !all_zeros(blob)) {
    e.thumbnail_key = version_thumbnail_key(blob, e.path);
    e.content_locator = blob;
  }
  if (!c.author_email.empty()) e.author_email = c.author_email;
  e.sync = sync;
  return e;
}

// False only when git's "shallow" file lists at least one commit, meaning that history was cut off
// there. A missing ".git", an unreadable file or no "shallow" file at all counts as complete.
bool file_history_is_complete(const fs::path& work_dir) {
  const fs::path dot_git = work_dir / ".git";
  std::error_code ec;
  const auto kind = fs::symlink_status(dot_git, ec).type();
  if (ec || kind == fs::file_type::not_found) return true;
  fs::path git_dir = dot_git;
  // Yields views into `text`, which must outlive them. A final newline adds no empty line:
  // "a\nb\n" gives "a" and "b", and so does "a\nb".
  auto lines = [](std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  // In a linked worktree or a submodule ".git" is a small text file that points to the real git
  // folder.
  if (!fs::is_directory(dot_git, ec)) {
    // A pipe named ".git" would hold a blocking open for ever.
    const auto text = detail::read_regular_file_bytes(dot_git);
    if (!text) return true;
    std::optional<std::string> found;
    for (std::string_view line : lines(*text))
      if (line.starts_with("gitdir:")) {
        // Skips the 7 characters of "gitdir:" and the space after them.
        found = std::string(trim(line.substr(7)));
        break;
      }
    if (!found) return true;
    // A relative target counts from the work folder: "../.git/modules/sub" in /w/sub leads to
    // /w/sub/../.git/modules/sub.
    git_dir = found->starts_with('/') ? fs::path(*found) : work_dir / *found;
  }
  // A linked worktree shares the "shallow" file of its common git folder.
  const auto shallow = detail::read_file_bytes(resolve_common_git_dir(git_dir) / "shallow");
  if (!shallow) return true;
  for (std::string_view line : lines(*shallow))
    if (!trim(line).empty()) return false;
  return true;
}

// A ref that is refused or does not resolve gives an empty page; cancellation and a failed walk of
// the head are returned as errors.
GitExpected<vcs::FileHistoryPage> load_file_history(const GitRunnerHandles& handles, const FileHistoryRequest& request,
                                                    vcs::FileHistoryCache& cache, std::mutex& cache_mutex,
                                                    const vcs::CancellationToken& cancel) {
  const bool on_head = request.viewed_ref == "HEAD";
  if (!refuse_option_text(request.viewed_ref, "revision")) return empty_page();
  GitCommand rev = git_command_accept_exit_code(new_git_command(handles, request.work_dir), {128});
  // git prints the head, then fails on a missing upstream: 128 is an answer.
  // This rev-parse would print "--end-of-options" back, so the refusal above
  // is what keeps the ref from being read as an option.
  rev.arg("rev-parse");
  rev.arg(request.viewed_ref);
  // A bare "@{upstream}" means the upstream of the current branch; for a viewed ref "main" the
  // argument is "main@{upstream}".
  rev.arg(on_head ? std::string("@{upstream}") : request.viewed_ref + "@{upstream}");
  rev.lock_mode = GitLockMode::Unserialized;
  auto parsed = run_git_command(std::move(rev), cancel);
  if (!parsed) {
    if (parsed.error().is<ve::Cancelled>()) return std::unexpected(std::move(parsed.error()));
    return empty_page();
  }
  const auto lines_out = split(parsed->stdout_text, '\n');
  auto id_at = [&](std::size_t i) -> std::optional<std::string> {
    if (i >= lines_out.size() || !full_object_id(trim(lines_out[i]))) return std::nullopt;
    return std::string(trim(lines_out[i]));
  };
  const auto head = id_at(0);
  if (!head) return empty_page();
  const auto upstream = id_at(1);

  // The key carries both resolved ids, so a new commit or a fetch that moves the upstream leads to
  // a new key instead of an outdated hit.
  vcs::FileHistoryCacheKey key{request.path, *head, on_head ? std::nullopt : std::optional(request.viewed_ref),
                               upstream};
  std::optional<FileHistory> history;
  bool cacheable = true;
  {
    std::lock_guard lock(cache_mutex);
    if (const FileHistory* hit = vcs::file_history_cache_get(cache, key)) {
      // A hit is served directly only if every entry in the requested window is resolved; an empty
      // window passes as well.
      const auto [start, end] = window_bounds(request, hit->entries);
      const bool finished = std::all_of(hit->entries.begin() + static_cast<std::ptrdiff_t>(start),
                                        hit->entries.begin() + static_cast<std::ptrdiff_t>(end),
                                        [](const FileHistoryEntry& e) { return e.resolved; });
      if (finished) {
        auto page = vcs::slice_file_history_window(*hit, start, request.limit);
        if (cancel.is_cancelled()) return std::unexpected(vcs::VcsError(ve::Cancelled{}));
        return page;
      }
      // Copied because `hit` points into the cache and the lock ends here, while the git runs that
      // complete the window come later.
      history = *hit;
    }
  }
  if (!history) {
    auto built = build_full_history(handles, request, *head, upstream, cancel);
    if (!built) return std::unexpected(std::move(built.error()));
    // Needed although the build succeeded: a cancelled upstream or rev-list walk leaves gaps in
    // the history without clearing `cacheable`.
    if (cancel.is_cancelled()) return std::unexpected(vcs::VcsError(ve::Cancelled{}));
    history = std::move(built->history);
    cacheable = built->cacheable;
  }

  const auto completed = window_bounds(request, history->entries);
  complete_window(handles, request, *history, cancel);
  // A window centred on a merged commit is found only once its merge has been
  // completed, and then lands partly on entries not completed yet.
  const auto [start, end] = window_bounds(request, history->entries);
  // Runs at most once more, and the entries finished in the first pass are skipped. The page is
  // cut at these bounds, which are not computed again.
  if (std::pair(start, end) != completed) complete_window(handles, request, *history, cancel);
  // The page must be cut before the history is moved into the cache below.
  auto page = vcs::slice_file_history_window(*history, start, request.limit);
  if (cacheable) {
    std::lock_guard lock(cache_mutex);
    vcs::file_history_cache_put(cache, std::move(key), std::move(*history));
  }
  // Checked after the store on purpose of order: the walks are complete by now, and entries that a
  // cancelled complete_window left unresolved can be finished by a later load.
  if (cancel.is_cancelled()) return std::unexpected(vcs::VcsError(ve::Cancelled{}));
  return page;
}

}  // namespace tw2::git
