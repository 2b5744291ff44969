/*
 * Lists the files changed by a selection of commits, merged to one entry per path, and caches the
 * answer. For Git, each commit is read twice with `diff-tree`, once for raw records and once for
 * line counts; for the other repository kind the caller supplies the changes.
 * `merge_commit_changes` folds the commits into one map, in which the first commit to mention a
 * path wins, so the order of commits matters. The cache is shared by the whole process, and a lock
 * per repository and commit list keeps two threads from computing the same answer at once.
 */
#include "tw2/git/commit_files.hpp"

#include <algorithm>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "tw2/git/binary_detector.hpp"
#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/output_parsers.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

using Status = CommitFileChange::Status;

// An empty text also counts as all zeros, because there is no other character to find.
bool all_zeros(std::string_view id) { return id.find_first_not_of('0') == std::string_view::npos; }

// Git writes an id of zeros for a side that does not exist, such as the old side of an added file.
std::optional<std::string> id_unless_zero(std::string_view id) {
  if (all_zeros(id)) return std::nullopt;
  return std::string(id);
}

// NUL-separated: names holding quotes, backslashes, tabs, line feeds or
// " => " arrive as they are. The closing "--" keeps a commit named like a
// working-tree file from being refused as ambiguous.
std::vector<std::string> diff_tree_args(std::string_view format, std::string_view commit) {
  // `--root` lists the files of a commit without parents as added, and `--no-commit-id` drops the
  // id that would otherwise precede the records. `-M` turns a matching delete and add into one
  // rename record, which carries two paths.
  return {"diff-tree", std::string(format), "-z", "-M", "--root", "--no-commit-id", "--diff-merges=first-parent",
          "--ignore-submodules=none", "-r", "--end-of-options", std::string(commit), "--"};
}

// Replaces the whole argument list and asks for unserialized running, which lets
// `merge_git_commit` have two listings in progress together. The token is new, so no caller can
// cancel the run.
GitExpected<GitOutput> run_own(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                               std::vector<std::string> args) {
  GitCommand c = new_git_command(handles, work_dir);
  c.args = std::move(args);
  c.lock_mode = GitLockMode::Unserialized;
  return run_git_command(std::move(c), vcs::CancellationToken());
}

// As `run_own`, keeping standard output as bytes: file names in a listing
// need not be UTF-8, and one such name must not fail the whole list.
GitExpected<std::string> run_own_bytes(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                       std::vector<std::string> args) {
  GitCommand c = new_git_command(handles, work_dir);
  c.args = std::move(args);
  c.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command_bytes(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(std::move(out.error()));
  return std::move(out->stdout_bytes);
}

// `commits` is compared in order: the same ids in another order are a different entry.
struct CacheEntry {
  std::string repo_key;
  std::vector<std::string> commits;
  std::vector<ChangedFileEntry> files;
};

// Lock order: a key's mutex (held while computing) before `cache_lock`.
struct CommitFilesCache {
  std::shared_mutex cache_lock;
  std::list<CacheEntry> entries;  // newest first, at most 8
  std::mutex key_locks_mutex;
  // Weak pointers leave ownership of a mutex with the KeyLock objects that use it, so an expired
  // slot shows that its pair is idle.
  std::map<std::pair<std::string, std::vector<std::string>>, std::weak_ptr<std::mutex>> key_locks;
};

CommitFilesCache& cache() {
  static CommitFilesCache c;
  return c;
}

constexpr std::size_t kCacheEntries = 8;

// Returns a copy, because the entry may be evicted as soon as the shared lock is released. A hit
// does not move the entry forward, so eviction follows the order of storing.
std::optional<std::vector<ChangedFileEntry>> cached(std::string_view repo_key, const std::vector<std::string>& ids) {
  std::shared_lock lock(cache().cache_lock);
  for (const CacheEntry& e : cache().entries)
    if (e.repo_key == repo_key && e.commits == ids) return e.files;
  return std::nullopt;
}

// Holds one (repository, commits) pair; the registry keeps the pair's entry
// only while a caller holds or awaits it, so browsing many selections does
// not grow it.
class KeyLock {
 public:
  // The registry lock is released before waiting on the pair's mutex. Waiting with it held would
  // stall callers that want unrelated pairs for as long as one computation takes.
  KeyLock(std::string_view repo_key, const std::vector<std::string>& ids) : key_(std::string(repo_key), ids) {
    {
      std::lock_guard lock(cache().key_locks_mutex);
      auto& slot = cache().key_locks[key_];
      mutex_ = slot.lock();
      if (!mutex_) {
        mutex_ = std::make_shared<std::mutex>();
        slot = mutex_;
      }
    }
    mutex_->lock();
  }
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
  // The mutex is unlocked before the share is dropped, since destroying a locked mutex is
  // undefined. Dropping the share and erasing the slot happen under one registry lock, so a new
  // caller finds either a live mutex or no slot. With a waiter present the slot stays, and the
  // waiter's own destructor removes it.
  ~KeyLock() {
    mutex_->unlock();
    std::lock_guard lock(cache().key_locks_mutex);
    // Waiters took their share under the registry lock, so an expired slot
    // has none left.
    mutex_.reset();
    if (auto it = cache().key_locks.find(key_); it != cache().key_locks.end() && it->second.expired())
      cache().key_locks.erase(it);
  }

 private:
  std::pair<std::string, std::vector<std::string>> key_;
  std::shared_ptr<std::mutex> mutex_;
};

// Git sorts the commits by commit time without walking to their parents. Fewer than two ids need
// no sorting, so no process is started for them. If git fails, the given order is used and the
// listing goes on.
std::vector<std::string> newest_first(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                      const std::vector<std::string>& ids) {
  if (ids.size() < 2) return ids;
  std::vector<std::string> args = {"rev-list", "--no-walk=sorted", "--end-of-options"};
  args.insert(args.end(), ids.begin(), ids.end());
  args.emplace_back("--");
  auto out = run_own(handles, work_dir, std::move(args));
  if (!out) {
    logging::log(logging::Level::Warn, "app",
                 "commit order unavailable, using the given order: " + out.error().display());
    return ids;
  }
  std::vector<std::string> order;
  for (auto line : split(out->stdout_text, '\n'))
    if (!trim(line).empty()) order.emplace_back(trim(line));
  return order;
}

}  // namespace

std::size_t commit_files_key_lock_count() {
  std::lock_guard lock(cache().key_locks_mutex);
  return cache().key_locks.size();
}

namespace {

// One raw record: `description` is the header after ':' ("<old mode> <new
// mode> <old id> <new id> <status>"); `old_path` is empty unless renamed or
// copied. Nothing for a header that does not parse.
std::optional<CommitFileChange> raw_change(std::string_view description, std::string_view path,
                                           std::string_view old_path) {
  // For "100644 100644 <a> <b> R087" the fields are old mode, new mode, old id, new id and status.
  // The status letter may be followed by a similarity score, so just its first character is
  // tested.
  const auto f = split_whitespace(description);
  if (f.size() < 5 || f[4].empty() || path.empty()) return std::nullopt;
  CommitFileChange c;
  c.path = std::string(path);
  switch (f[4].front()) {
    case 'A': c.status = Status::Added; break;
    case 'C': c.status = Status::Copied; c.old_path = std::string(old_path); break;
    case 'D': c.status = Status::Deleted; break;
    case 'R': c.status = Status::Renamed; c.old_path = std::string(old_path); break;
    // Other letters, such as T for a changed file type, are shown as a modification.
    default: c.status = Status::Modified; break;
  }
  const std::string_view old_mode = f[0], new_mode = f[1];
  // 160000 is the mode Git gives a submodule entry. A removed submodule has it on the old side
  // with 000000 on the new one; a submodule replaced by a file has a real new mode and counts as a
  // file.
  c.is_submodule = new_mode == "160000" || (old_mode == "160000" && new_mode == "000000");
  // When a file became a submodule, the old id names file content rather than a commit, so it must
  // not be passed on as the old pointer.
  c.old_id = (c.is_submodule && old_mode != "160000") ? std::nullopt : id_unless_zero(f[2]);
  // A deleted file has zeros on the new side, so the old id is taken instead and its last content
  // can still get a key.
  c.new_id = id_unless_zero(c.status == Status::Deleted ? f[2] : f[3]);
  c.is_binary = !c.is_submodule && is_binary_extension(std::filesystem::path(c.path));
  return c;
}

bool takes_two_paths(std::string_view description) {
  const auto f = split_whitespace(description);
  return f.size() >= 5 && !f[4].empty() && (f[4].front() == 'R' || f[4].front() == 'C');
}

}  // namespace

// A rename arrives as header, old path, new path, so the second path becomes `path` and the first
// `old_path`; other records have one path. The index jumps over the paths, which keeps a file name
// starting with ':' from being read as a header. A record cut off before its last path ends the
// parsing, and those before it are kept.
std::vector<CommitFileChange> parse_diff_tree_raw(std::string_view output) {
  std::vector<CommitFileChange> out;
  const std::vector<std::string_view> fields = split(output, '\0');
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].starts_with(":")) continue;
    const std::string_view description = fields[i].substr(1);
    const bool two = takes_two_paths(description);
    if (i + (two ? 2 : 1) >= fields.size()) break;
    const std::string_view first = fields[i + 1];
    const std::string_view second = two ? fields[i + 2] : std::string_view();
    i += two ? 2 : 1;
    if (auto c = two ? raw_change(description, second, first) : raw_change(description, first, {}))
      out.push_back(std::move(*c));
  }
  return out;
}

// Finds where the raw records stop and other output begins. In ":A\0f\0" followed by more text,
// the header ends at 2 and the path at 4, so the answer is 5. An unfinished record yields the full
// size, leaving nothing after it.
std::size_t raw_records_end_z(std::string_view output) {
  std::size_t at = 0;
  while (at < output.size() && output[at] == ':') {
    const std::size_t header_end = output.find('\0', at);
    if (header_end == std::string_view::npos) return output.size();
    std::size_t paths = takes_two_paths(output.substr(at + 1, header_end - at - 1)) ? 2 : 1;
    at = header_end + 1;
    for (; paths > 0; --paths) {
      const std::size_t end = output.find('\0', at);
      if (end == std::string_view::npos) return output.size();
      at = end + 1;
    }
  }
  return at;
}

GitExpected<std::vector<CommitFileChange>> diff_tree_commit_files(const GitRunnerHandles& handles,
                                                                  const std::filesystem::path& work_dir,
                                                                  std::string_view commit) {
  if (auto refused = refuse_option_text(commit, "commit"); !refused) return std::unexpected(refused.error());
  auto out = run_own_bytes(handles, work_dir, diff_tree_args("--raw", commit));
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return parse_diff_tree_raw(*out);
}

// `merge_commit_changes` compares against "added" and "deleted", so these words have to change
// together with it.
std::string_view change_status_text(Status status) {
  switch (status) {
    case Status::Added: return "added";
    case Status::Deleted: return "deleted";
    case Status::Renamed: return "renamed";
    case Status::Copied: return "copied";
    case Status::Modified: break;
  }
  return "modified";
}

// Id "ab12" with path "a\b.png" gives "ver:ab12|a/b.png", so both slash styles lead to one key. An
// id of zeros has no content and gets no key, while an empty id is let through and gives "ver:|"
// plus the path.
std::optional<std::string> version_thumbnail_key(std::string_view object_id, std::string_view path) {
  if (!object_id.empty() && all_zeros(object_id)) return std::nullopt;
  // Built in one allocation: a file tree makes one key per file.
  std::string key;
  // The 5 covers "ver:" and "|".
  key.reserve(5 + object_id.size() + path.size());
  key.append("ver:").append(object_id).append("|");
  const std::size_t at = key.size();
  key.append(path);
  std::replace(key.begin() + static_cast<std::ptrdiff_t>(at), key.end(), '\\', '/');
  return key;
}

// Fills one of two groups: old and new commit for a submodule, or content key and line counts for
// a file. The other group keeps its defaults. Paths become valid UTF-8 here, so the entry may
// differ from the raw bytes git reported.
ChangedFileEntry to_changed_file_entry(CommitFileChange change, std::optional<std::string> content_key,
                                       std::optional<std::string> display_name,
                                       std::optional<std::string> object_class, std::uint32_t additions,
                                       std::uint32_t deletions) {
  ChangedFileEntry e;
  e.path = utf8_lossy(change.path);
  if (change.status == Status::Renamed || change.status == Status::Copied)
    e.old_path = utf8_lossy(change.old_path.value_or(""));
  e.status = std::string(change_status_text(change.status));
  e.is_binary = change.is_binary;
  e.is_submodule = change.is_submodule;
  e.display_name = std::move(display_name);
  e.object_class = std::move(object_class);
  if (change.is_submodule) {
    e.old_commit = change.old_id;
    // For a deletion `new_id` holds the old side's id, which must not appear as a new pointer.
    if (change.status != Status::Deleted) e.new_commit = change.new_id;
  } else {
    e.thumbnail_key = std::move(content_key);
    e.additions = additions;
    e.deletions = deletions;
  }
  return e;
}

namespace {

// Labels and content keys for one commit's changes, merged into `combined`
// by path: the first commit given a path keeps it, except that a submodule's
// older change lends its old pointer (and "added") to the newer entry.
void merge_commit_changes(std::vector<CommitFileChange>& changes,
                          const std::map<std::string, std::pair<std::uint32_t, std::uint32_t>>& counts,
                          const MetadataLookup& metadata, std::map<std::string, ChangedFileEntry>& combined) {
  // `keys` has one slot per change, empty where there is no key, so index i fits both lists.
  // `wanted` holds just the real keys, and the lookup is asked once for the whole commit.
  std::vector<std::optional<std::string>> keys;
  std::vector<std::string> wanted;
  for (const auto& c : changes) {
    std::optional<std::string> key;
    if (!c.is_submodule && c.new_id) key = version_thumbnail_key(*c.new_id, c.path);
    if (key) wanted.push_back(*key);
    keys.push_back(std::move(key));
  }
  const auto labels = metadata && !wanted.empty() ? metadata(wanted) : std::map<std::string, VersionLabels>{};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    CommitFileChange& c = changes[i];
    // The counts are stored under lossy UTF-8 paths, so the search converts the same way. It has
    // to come before `c` is moved from below.
    const auto count = counts.find(utf8_lossy(c.path));
    VersionLabels label;
    if (keys[i])
      if (auto l = labels.find(*keys[i]); l != labels.end()) label = l->second;
    ChangedFileEntry entry = to_changed_file_entry(std::move(c), keys[i], label.display_name, label.object_class,
                                                   count != counts.end() ? count->second.first : 0,
                                                   count != counts.end() ? count->second.second : 0);
    // `entry` is copied in because it is still read afterwards. If the path is taken, the stored
    // entry belongs to a commit merged earlier, and a file's later change is dropped.
    auto [it, inserted] = combined.try_emplace(entry.path, entry);
    if (inserted || !it->second.is_submodule || !entry.is_submodule) continue;
    // Older commit of a submodule's change: its old pointer starts the span.
    it->second.old_commit = entry.old_commit;
    // If the newer commit moved a submodule from B to C and the older one added it at B, the
    // result is "added" with no old commit and C as the new one. A newer deletion stays "deleted".
    if (entry.status == "added" && it->second.status != "deleted") it->second.status = "added";
  }
}

// One Git commit's raw changes and line counts, merged into `combined`.
std::expected<void, std::string> merge_git_commit(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                                  const std::string& commit, const MetadataLookup& metadata,
                                                  std::map<std::string, ChangedFileEntry>& combined) {
  // The task borrows this function's locals by reference, and `get` below waits for it before
  // either result is checked.
  auto numstat_run = std::async(std::launch::async, [&] {
    return run_own_bytes(handles, work_dir, diff_tree_args("--numstat", commit));
  });
  auto raw = diff_tree_commit_files(handles, work_dir, commit);
  auto numstat = numstat_run.get();
  if (!raw) return std::unexpected(raw.error().display());
  // Without the counts every text file would read as unchanged, and the
  // cache would keep that answer.
  if (!numstat) return std::unexpected(attach_git_error_class(std::move(numstat.error())).display());
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> counts;
  for (const auto& n : parse_git_diff_numstat_z(*numstat))
    counts[utf8_lossy(n.path)] = {n.additions, n.deletions};
  merge_commit_changes(*raw, counts, metadata, combined);
  return {};
}

}  // namespace

// Checks the cache, takes the pair's lock, checks again, computes, then stores. A failing commit
// fails the whole call and stores nothing, so the next call tries again. `metadata` is not part of
// the cache key: a hit returns the labels found when the entry was computed.
std::expected<std::vector<ChangedFileEntry>, std::string> load_commit_files(
    RepositoryKind kind, const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
    std::string_view repo_key, const std::vector<std::string>& commit_ids, const MetadataLookup& metadata,
    const RevisionChanges& revision_changes) {
  if (kind == RepositoryKind::Vossel && !revision_changes)
    return std::unexpected(std::string("no revision listing for this Vossel repository"));
  if (auto hit = cached(repo_key, commit_ids)) return std::move(*hit);
  const KeyLock computing(repo_key, commit_ids);
  // A caller that waited for the lock usually finds the answer its predecessor has just stored.
  if (auto hit = cached(repo_key, commit_ids)) return std::move(*hit);

  // The map is ordered by path, which gives the returned list its order.
  std::map<std::string, ChangedFileEntry> combined;
  if (kind == RepositoryKind::Git) {
    for (const std::string& commit : newest_first(handles, work_dir, commit_ids))
      if (auto merged = merge_git_commit(handles, work_dir, commit, metadata, combined); !merged)
        return std::unexpected(std::move(merged.error()));
  } else {
    // Revisions have no commit time to sort by here: the caller's order rules.
    for (const std::string& revision : commit_ids) {
      auto changes = revision_changes(revision);
      if (!changes) return std::unexpected(std::move(changes.error()));
      // Replaces whatever binary flag the listing set with the same extension rule used for Git.
      // No counts are passed on, so additions and deletions are 0.
      for (auto& c : *changes) c.is_binary = !c.is_submodule && is_binary_extension(std::filesystem::path(c.path));
      merge_commit_changes(*changes, {}, metadata, combined);
    }
  }
  std::vector<ChangedFileEntry> files;
  for (auto& [path, entry] : combined) files.push_back(std::move(entry));

  std::unique_lock write(cache().cache_lock);
  auto& entries = cache().entries;
  // Removing an equal entry first keeps one entry per key. After the insertion, a ninth entry
  // pushes out the one stored longest ago.
  entries.remove_if([&](const CacheEntry& e) { return e.repo_key == repo_key && e.commits == commit_ids; });
  entries.push_front(CacheEntry{std::string(repo_key), commit_ids, files});
  while (entries.size() > kCacheEntries) entries.pop_back();
  return files;
}

}  // namespace tw2::git
