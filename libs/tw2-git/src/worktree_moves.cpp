#include "tw2/git/worktree_moves.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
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

  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (auto d : deleted)
    for (auto u : untracked)
      if (paths_may_be_move(entries[d].path, entries[u].path)) pairs.emplace_back(d, u);
  if (pairs.empty()) return std::nullopt;

  // Object sizes, from the cache first and one batch read otherwise.
  {
    std::vector<std::string> wanted;
    std::set<std::string> seen;
    for (auto [d, u] : pairs)
      if (seen.insert(*entries[d].head_object_id).second) wanted.push_back(*entries[d].head_object_id);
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

  std::map<std::size_t, FileFacts> facts;
  for (auto [d, u] : pairs) {
    if (facts.contains(u)) continue;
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

  {
    std::lock_guard lock(caches.size_mutex);
    std::erase_if(pairs, [&](const auto& p) {
      auto size = caches.size_cache.find(*entries[p.first].head_object_id);
      auto f = facts.find(p.second);
      if (size == caches.size_cache.end() || f == facts.end()) return true;
      return !sizes_may_match(size->second, f->second.size);
    });
  }
  if (pairs.empty()) return std::nullopt;

  std::map<std::size_t, std::string> hashes;
  std::vector<std::size_t> to_hash;
  {
    std::lock_guard lock(caches.hash_mutex);
    std::set<std::size_t> visited;
    for (auto [d, u] : pairs) {
      if (!visited.insert(u).second) continue;
      auto it = caches.hash_cache.find(entries[u].path);
      const FileFacts& f = facts.at(u);
      if (it != caches.hash_cache.end() && it->second.size == f.size && it->second.mtime_ms == f.mtime_ms) {
        hashes[u] = it->second.object_id;
      } else {
        to_hash.push_back(u);
      }
    }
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
        caches.hash_cache[entries[u].path] = WorktreeMoveCaches::HashEntry{facts.at(u).size, facts.at(u).mtime_ms, id};
        hashes[u] = id;
      }
    }
  }

  std::unordered_set<std::size_t> used;
  std::map<std::size_t, std::size_t> moves;  // untracked -> deleted
  // Pairs stay grouped by deleted entry in entry order, so one pass serves
  // every deleted entry; rescanning all pairs for each grew with the cube of
  // a renamed image sequence.
  auto pair = pairs.begin();
  for (auto d : deleted) {
    std::vector<std::size_t> candidates;
    for (; pair != pairs.end() && pair->first == d; ++pair) {
      const std::size_t u = pair->second;
      if (used.contains(u)) continue;
      auto h = hashes.find(u);
      if (h != hashes.end() && h->second == *entries[d].head_object_id) candidates.push_back(u);
    }
    if (candidates.empty()) continue;
    prefer_same_file_name(candidates, entries, entries[d].path);
    used.insert(candidates.front());
    moves[candidates.front()] = d;
  }
  if (moves.empty()) return std::nullopt;

  WorkingCopyStatus result = status;
  result.entries = rewrite_entries_with_moves(entries, moves);
  return result;
}

}  // namespace tw2::git
