/*
 * Finds files that were moved on disk without the engine being told, and rewrites the status so
 * that each such pair shows as one renamed entry. Unstaged deleted files are paired with untracked
 * ones by path, then narrowed by size and finally by content hash, so the costly steps see few
 * files. Recorded sizes and hashes come from the provider's dump; hashes of new files come from
 * the service's cache or from the provider. Having no moves, a failed dump and a failed hash all
 * give nullopt.
 */
#include "tw2/vossel_service/disk_moves.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "tw2/git/worktree_moves.hpp"

namespace tw2::vossel_service {
namespace {

// Together with the path, these two values decide whether a cached hash may be reused.
struct DiskFacts {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
};

// Size and modification time; none when unreadable or before the epoch.
std::optional<DiskFacts> disk_facts_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0) return std::nullopt;
  DiskFacts facts;
  facts.size = static_cast<std::uint64_t>(st.st_size);
  // Whole milliseconds, with the rest cut off: 12 s and 345,678,900 ns give 12345.
  facts.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return facts;
}

std::string final_component(const std::string& path) { return std::filesystem::path(path).filename().native(); }

bool is_old_path_candidate(const VosselStatusEntry& e) {
  return e.status == VosselFileStatus::Deleted && !e.staged && e.kind == VosselNodeKind::File;
}

bool is_new_path_candidate(const VosselStatusEntry& e) {
  return e.status == VosselFileStatus::Untracked && e.kind == VosselNodeKind::File;
}

}  // namespace

asio::awaitable<std::optional<DetectedMoves>> detect_disk_moves(VosselService& service, DiskMoveProvider& provider,
                                                                const VosselStatus& status) {
  // These point into status.entries and are used after the awaits below, so the caller must keep
  // status alive and unchanged until this coroutine ends.
  std::vector<const VosselStatusEntry*> olds;
  std::vector<const VosselStatusEntry*> news;
  for (const VosselStatusEntry& e : status.entries) {
    if (is_old_path_candidate(e)) olds.push_back(&e);
    if (is_new_path_candidate(e)) news.push_back(&e);
  }
  if (olds.empty() || news.empty()) co_return std::nullopt;

  // Many to many: an old path can be paired with several new ones and the other way round. The
  // choice is made at the end, by hash.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (old position, new index)
  for (std::size_t p = 0; p < olds.size(); ++p)
    for (std::size_t i = 0; i < news.size(); ++i)
      if (git::is_move_candidate(olds[p]->path, news[i]->path)) pairs.emplace_back(p, i);
  if (pairs.empty()) co_return std::nullopt;

  std::set<std::string> paired_olds;
  for (auto [p, i] : pairs) paired_olds.insert(olds[p]->path);
  auto dumped = co_await provider.dump();
  if (!dumped) co_return std::nullopt;
  // Holds only paired old paths that have a recorded hash; for a path dumped twice the later
  // record stays.
  std::map<std::string, std::pair<std::uint64_t, std::string>> recorded;  // path -> (size, hash)
  for (RecordedFile& f : *dumped)
    if (f.hash && paired_olds.contains(f.path)) recorded.insert_or_assign(f.path, std::pair{f.size, std::move(*f.hash)});

  const std::filesystem::path& root = service.root();
  std::map<std::size_t, DiskFacts> on_disk;
  for (auto [p, i] : pairs) {
    // A new file can stand in several pairs but needs only one successful stat.
    if (on_disk.contains(i)) continue;
    if (auto facts = disk_facts_of(root / news[i]->path)) on_disk.emplace(i, *facts);
  }

  std::vector<std::pair<std::size_t, std::size_t>> kept;
  for (auto [p, i] : pairs) {
    auto rec = recorded.find(olds[p]->path);
    auto disk = on_disk.find(i);
    // Equal size is a cheap precondition for equal content. A pair missing its record or its disk
    // facts is dropped here, which is why on_disk.at below cannot throw.
    if (rec != recorded.end() && disk != on_disk.end() && rec->second.first == disk->second.size) kept.emplace_back(p, i);
  }
  if (kept.empty()) co_return std::nullopt;

  std::set<std::size_t> wanted;
  for (auto [p, i] : kept) wanted.insert(i);
  DiskMoveHashCache& cache = service.disk_move_hash_cache();
  std::map<std::size_t, std::string> new_hashes;
  std::vector<std::size_t> to_hash;
  for (std::size_t i : wanted) {
    const DiskFacts& facts = on_disk.at(i);
    // A hit needs the same path, size and modification time; a file changed in either respect is
    // hashed again.
    if (auto cached = cache.lookup(news[i]->path, facts.size, facts.mtime_ms))
      new_hashes.emplace(i, std::move(*cached));
    else
      to_hash.push_back(i);
  }

  if (!to_hash.empty()) {
    std::vector<std::string> absolute;
    absolute.reserve(to_hash.size());
    for (std::size_t i : to_hash) absolute.push_back((root / news[i]->path).native());
    auto hashed = co_await provider.hash(std::move(absolute));
    // Hashes are matched to files by position, so a result of another length cannot be assigned
    // and ends the detection.
    if (!hashed || hashed->size() != to_hash.size()) co_return std::nullopt;
    for (std::size_t k = 0; k < to_hash.size(); ++k) {
      const std::size_t i = to_hash[k];
      const DiskFacts& facts = on_disk.at(i);
      // The cache gets its copy first, because the next statement moves the string out of the
      // result.
      cache.store(news[i]->path, {facts.size, facts.mtime_ms, (*hashed)[k]});
      new_hashes.insert_or_assign(i, std::move((*hashed)[k]));
    }
  }

  MoveMap moves;
  std::set<std::size_t> used;
  // Old paths are served in status order, and a new file taken by one is closed to later ones. Two
  // deleted files with equal content therefore never claim the same new file.
  for (std::size_t p = 0; p < olds.size(); ++p) {
    auto rec = recorded.find(olds[p]->path);
    if (rec == recorded.end()) continue;
    std::vector<std::size_t> matches;
    for (auto [kp, i] : kept) {
      if (kp != p || used.contains(i)) continue;
      auto h = new_hashes.find(i);
      if (h != new_hashes.end() && h->second == rec->second.second) matches.push_back(i);
    }
    if (matches.empty()) continue;
    const std::string old_name = final_component(olds[p]->path);
    // Among equal contents the file that kept its name goes first, and otherwise status order
    // stands. For old a/x.txt with matches b/y.txt and c/x.txt, c/x.txt is chosen.
    std::stable_sort(matches.begin(), matches.end(), [&](std::size_t a, std::size_t b) {
      return final_component(news[a]->path) == old_name && final_component(news[b]->path) != old_name;
    });
    used.insert(matches.front());
    moves.emplace(news[matches.front()]->path, olds[p]->path);
  }
  if (moves.empty()) co_return std::nullopt;

  std::set<std::string> matched_olds;
  // Keyed as paths (component by component), as the status's paths are compared.
  std::map<std::filesystem::path, std::string> moves_by_path;
  for (const auto& [to, from] : moves) {
    matched_olds.insert(from);
    moves_by_path.emplace(to, from);
  }
  DetectedMoves out;
  // Copying the whole status keeps its other fields; only the entries are rebuilt.
  out.status = status;
  out.status.entries.clear();
  for (const VosselStatusEntry& e : status.entries) {
    if (is_old_path_candidate(e) && matched_olds.contains(e.path)) continue;
    auto move = moves_by_path.find(std::filesystem::path(e.path));
    // The path alone is not enough: another entry with the same path that is not an untracked file
    // passes through unchanged.
    if (move != moves_by_path.end() && is_new_path_candidate(e)) {
      VosselStatusEntry renamed = e;
      renamed.old_path = move->second;
      renamed.kind = VosselNodeKind::File;
      renamed.status = VosselFileStatus::Renamed;
      out.status.entries.push_back(std::move(renamed));
      continue;
    }
    out.status.entries.push_back(e);
  }
  out.moves = std::move(moves);
  co_return out;
}

}  // namespace tw2::vossel_service
