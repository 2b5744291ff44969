#include "tw2/git/worktree_moves.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tw2/git/object_batch.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

using K = WorkingCopyFileStatus::Kind;
constexpr std::uint64_t kSmallFile = 1048576;

struct FileFacts {
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
};

// One line of `hash-object --stdin-paths` input naming `path`. Git takes a
// line that begins with '"' as a C-quoted name and drops a carriage return
// before the line feed, so such names, and any holding a control byte, go
// quoted (one unreadable name would fail the whole run); others go as they are.
std::string stdin_path_line(std::string_view path) {
  const auto is_control = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  };
  if (!path.empty() && path.front() != '"' && std::none_of(path.begin(), path.end(), is_control))
    return std::string(path) + '\n';
  std::string line = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') {
      line += '\\';
      line += c;
    } else if (is_control(c)) {
      const auto u = static_cast<unsigned char>(c);
      line += '\\';
      line += static_cast<char>('0' + (u >> 6));
      line += static_cast<char>('0' + ((u >> 3) & 7));
      line += static_cast<char>('0' + (u & 7));
    } else {
      line += c;
    }
  }
  return line + "\"\n";
}

std::string file_name_of(std::string_view path) {
  return std::filesystem::path(std::string(path)).filename().native();
}

}  // namespace

bool is_related_move_candidate(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.filename() == b.filename()) return true;
  return a.parent_path() == b.parent_path() && a.filename().extension() == b.filename().extension();
}

bool paths_may_be_move(std::string_view deleted_path, std::string_view untracked_path) {
  return is_related_move_candidate(std::string(deleted_path), std::string(untracked_path));
}

bool sizes_may_match(std::uint64_t blob_size, std::uint64_t disk_size) {
  return blob_size == disk_size || (blob_size <= kSmallFile && disk_size <= kSmallFile);
}

void prefer_same_file_name(std::vector<std::size_t>& candidates, const std::vector<WorkingCopyEntry>& entries,
                           std::string_view deleted_path) {
  const std::string name = file_name_of(deleted_path);
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
    return (file_name_of(entries[a].path) == name) > (file_name_of(entries[b].path) == name);
  });
}

std::vector<WorkingCopyEntry> rewrite_entries_with_moves(const std::vector<WorkingCopyEntry>& entries,
                                                         const std::map<std::size_t, std::size_t>& moves) {
  std::unordered_set<std::string> old_paths;
  std::unordered_map<std::string, std::string> new_to_old;
  for (auto [u, d] : moves) {
    old_paths.insert(entries[d].path);
    new_to_old[entries[u].path] = entries[d].path;
  }
  std::vector<WorkingCopyEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    const bool is_deleted_candidate = e.index_status.kind == K::Unchanged && e.worktree_status.kind == K::Deleted &&
                                      e.head_object_id && !e.submodule_state;
    if (is_deleted_candidate && old_paths.contains(e.path)) continue;
    auto renamed = new_to_old.find(e.path);
    if (renamed != new_to_old.end() && (e.worktree_status.kind == K::Untracked || e.index_status.kind == K::Untracked)) {
      WorkingCopyEntry copy = e;
      copy.index_status = WorkingCopyFileStatus{K::Unchanged, ""};
      copy.worktree_status = WorkingCopyFileStatus{K::Renamed, renamed->second};
      out.push_back(std::move(copy));
      continue;
    }
    out.push_back(e);
  }
  return out;
}

std::optional<WorkingCopyStatus> detect_worktree_moves(const GitRunnerHandles& handles,
                                                       const std::filesystem::path& repo_dir,
                                                       const WorkingCopyStatus& status, WorktreeMoveCaches& caches,
                                                       const vcs::CancellationToken& cancel) {
  const auto& entries = status.entries;
  std::vector<std::size_t> deleted, untracked;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.index_status.kind == K::Unchanged && e.worktree_status.kind == K::Deleted && e.head_object_id &&
        !e.submodule_state)
      deleted.push_back(i);
    if (e.worktree_status.kind == K::Untracked || e.index_status.kind == K::Untracked) untracked.push_back(i);
  }
  if (deleted.empty() || untracked.empty()) return std::nullopt;

  // The untracked entries each deleted one may have moved to, grouped by
  // file name and by folder and extension: a renamed image sequence relates
  // every old frame to every new one, and holding each such pair costs
  // memory by the square of the frame count.
  std::unordered_map<std::string, std::vector<std::size_t>> by_name;
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> by_folder_extension;
  const auto folder_extension = [&](std::size_t i) {
    const std::filesystem::path path(entries[i].path);
    return std::pair{path.parent_path().native(), path.filename().extension().native()};
  };
  for (auto u : untracked) {
    by_name[file_name_of(entries[u].path)].push_back(u);
    by_folder_extension[folder_extension(u)].push_back(u);
  }
  // In entry order, each once (both lists are).
  const auto related = [&](std::size_t d, std::vector<std::size_t>& out) {
    out.clear();
    static const std::vector<std::size_t> none;
    auto named = by_name.find(file_name_of(entries[d].path));
    auto placed = by_folder_extension.find(folder_extension(d));
    const auto& a = named == by_name.end() ? none : named->second;
    const auto& b = placed == by_folder_extension.end() ? none : placed->second;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  };
  std::vector<std::size_t> near;

  // Object sizes, from the cache first and one batch read otherwise.
  {
    std::vector<std::string> wanted;
    std::set<std::string> seen;
    for (auto d : deleted) {
      related(d, near);
      if (!near.empty() && seen.insert(*entries[d].head_object_id).second) wanted.push_back(*entries[d].head_object_id);
    }
    if (wanted.empty()) return std::nullopt;
    {
      std::lock_guard lock(caches.size_mutex);
      std::erase_if(wanted, [&](const std::string& id) { return caches.size_cache.contains(id); });
    }
    if (!wanted.empty()) {
      // A failed read only adds nothing now; pairs whose sizes are cached already may still match.
      auto sizes = read_git_objects_batch(handles, repo_dir, wanted, cancel);
      if (sizes && !sizes->empty()) {
        std::lock_guard lock(caches.size_mutex);
        for (auto& [id, size] : *sizes) caches.size_cache[id] = size;
      }
    }
  }

  // Indexed by entry: every pair of a large sequence is looked at.
  std::vector<std::optional<FileFacts>> facts(entries.size());
  std::vector<char> statted(entries.size(), 0);
  for (auto d : deleted) {
    related(d, near);
    for (auto u : near) {
      if (statted[u]) continue;
      statted[u] = 1;
      struct stat st {};
      const std::filesystem::path file = repo_dir / entries[u].path;
      // A time before the epoch or past what milliseconds in 64 bits hold gets no
      // record: a wrapped value would stand in the cache for a different time.
      // Only regular files can hold a stored file's content. hash-object opens
      // what a link points to: a FIFO would block it for ever, a device feed it
      // without end, and a folder fails the one run that hashes every file.
      if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtim.tv_sec < 0 ||
          static_cast<std::uint64_t>(st.st_mtim.tv_sec) > (UINT64_MAX - 999) / 1000)
        continue;
      facts[u] = FileFacts{static_cast<std::uint64_t>(st.st_size),
                           static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                               static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000};
    }
  }

  // The stored size of each deleted entry's object, where known.
  std::vector<std::optional<std::uint64_t>> blob_sizes(entries.size());
  {
    std::lock_guard lock(caches.size_mutex);
    for (auto d : deleted)
      if (auto size = caches.size_cache.find(*entries[d].head_object_id); size != caches.size_cache.end())
        blob_sizes[d] = size->second;
  }
  const auto pair_holds = [&](std::size_t d, std::size_t u) {
    return blob_sizes[d] && facts[u] && sizes_may_match(*blob_sizes[d], facts[u]->size);
  };

  std::vector<std::optional<std::string>> hashes(entries.size());
  std::vector<std::size_t> to_hash;
  {
    std::lock_guard lock(caches.hash_mutex);
    std::vector<char> visited(entries.size(), 0);
    bool any = false;
    for (auto d : deleted) {
      related(d, near);
      for (auto u : near) {
        if (visited[u] || !pair_holds(d, u)) continue;
        visited[u] = 1;
        any = true;
        auto it = caches.hash_cache.find(entries[u].path);
        const FileFacts& f = *facts[u];
        if (it != caches.hash_cache.end() && it->second.size == f.size && it->second.mtime_ms == f.mtime_ms) {
          hashes[u] = it->second.object_id;
        } else {
          to_hash.push_back(u);
        }
      }
    }
    if (!any) return std::nullopt;
  }
  if (!to_hash.empty()) {
    std::string input;
    for (auto u : to_hash) input += stdin_path_line(entries[u].path);
    GitCommand c = new_git_command(handles, repo_dir);
    c.args = {"hash-object", "--stdin-paths"};
    c.lock_mode = GitLockMode::Unserialized;
    auto out = run_git_command_with_stdin(std::move(c), cancel, std::move(input));
    // A failed or miscounted run leaves these files without a hash; cached hashes still match.
    const auto ids = out ? lines(out->stdout_text) : std::vector<std::string_view>{};
    if (ids.size() == to_hash.size()) {
      std::lock_guard lock(caches.hash_mutex);
      for (std::size_t i = 0; i < to_hash.size(); ++i) {
        const std::size_t u = to_hash[i];
        const std::string id(trim(ids[i]));
        caches.hash_cache[entries[u].path] = WorktreeMoveCaches::HashEntry{facts[u]->size, facts[u]->mtime_ms, id};
        hashes[u] = id;
      }
    }
  }

  std::vector<char> used(entries.size(), 0);
  std::map<std::size_t, std::size_t> moves;  // untracked -> deleted
  for (auto d : deleted) {
    std::vector<std::size_t> candidates;
    related(d, near);
    for (auto u : near) {
      if (used[u] || !pair_holds(d, u)) continue;
      if (hashes[u] && *hashes[u] == *entries[d].head_object_id) candidates.push_back(u);
    }
    if (candidates.empty()) continue;
    prefer_same_file_name(candidates, entries, entries[d].path);
    used[candidates.front()] = 1;
    moves[candidates.front()] = d;
  }
  if (moves.empty()) return std::nullopt;

  WorkingCopyStatus result = status;
  result.entries = rewrite_entries_with_moves(entries, moves);
  return result;
}

}  // namespace tw2::git
