/*
 * Keeps a list of staged paths per commit and repository in the `pending_promotions` table, to be
 * loaded later and deleted on request. The paths travel as one line-feed-joined text, so the join
 * in the add and the split in the load must change together. Each method holds the cache mutex for
 * as long as it uses the shared connection. Loading removes nothing: the delete takes the same
 * commit and repository pair that was added.
 */
#include "cache/cache_state.hpp"

namespace tw2::file_metadata {
using namespace cache_detail;

CacheResult<void> ThumbnailCache::add_pending_promotion(const std::string& commit_id, const std::string& repo_path,
                                                        const std::vector<std::string>& staged_paths) {
  // The stored list is joined with line feeds; a path holding one would come
  // back as two, so it is left out rather than split.
  std::string joined;
  // A flag rather than `joined.empty()`: for {"", "a"} the text is still empty when "a" comes, yet
  // the separator is needed.
  bool first = true;
  for (const auto& path : staged_paths) {
    if (path.find('\n') != std::string::npos) continue;
    if (!first) joined += '\n';
    joined += path;
    first = false;
  }
  std::lock_guard lock(state_->mutex);
  auto s = state_->db.prepare(
      "INSERT OR REPLACE INTO pending_promotions (commit_id, repo_path, staged_paths, created_at) VALUES (?1, ?2, ?3, ?4)");
  if (!s) return std::unexpected(sql_error("add pending", s.error()));
  s->bind(1, commit_id).bind(2, repo_path).bind(3, joined).bind(4, now_seconds());
  if (auto r = s->run(); !r) return std::unexpected(sql_error("add pending", r.error()));
  return {};
}

CacheResult<std::vector<PendingPromotion>> ThumbnailCache::load_pending_promotions(const std::string& repo_path) {
  std::lock_guard lock(state_->mutex);
  // `created_at` counts whole seconds, so `id` settles the order of rows added within the same
  // second.
  auto s = state_->db.prepare(
      "SELECT commit_id, repo_path, staged_paths FROM pending_promotions WHERE repo_path = ?1 ORDER BY created_at ASC, "
      "id ASC");
  if (!s) return std::unexpected(sql_error("pending", s.error()));
  s->bind(1, repo_path);
  std::vector<PendingPromotion> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(sql_error("pending", row.error()));
    if (!*row) break;
    PendingPromotion p{s->text(0), s->text(1), {}};
    const std::string joined = s->text(2);
    // An empty text is an empty list, not one empty path.
    if (!joined.empty()) {
      std::size_t start = 0;
      for (;;) {
        const auto end = joined.find('\n', start);
        // For "a\nb" the first pass finds the feed at 1 and takes "a"; the second starts at 2,
        // finds none, takes "b" and ends.
        p.staged_paths.push_back(joined.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

CacheResult<void> ThumbnailCache::delete_pending_promotion(const std::string& commit_id, const std::string& repo_path) {
  std::lock_guard lock(state_->mutex);
  auto s = state_->db.prepare("DELETE FROM pending_promotions WHERE commit_id = ?1 AND repo_path = ?2");
  if (!s) return std::unexpected(sql_error("remove pending", s.error()));
  s->bind(1, commit_id).bind(2, repo_path);
  if (auto r = s->run(); !r) return std::unexpected(sql_error("remove pending", r.error()));
  return {};
}

}  // namespace tw2::file_metadata
