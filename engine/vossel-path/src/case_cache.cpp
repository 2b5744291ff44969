/*
 * Finds the longest cached prefix of a path and puts its disk spelling in place. The lookup drops
 * one trailing component at a time until a key matches; the directory resolver then appends the
 * part the key did not cover, and recorded results fill the same map.
 */
#include "vossel/path/case_cache.hpp"

#include <algorithm>
#include <utility>

#include "vossel/path/path_text.hpp"

namespace vossel::path {

std::optional<CachedPathPrefix> find_cached_path_prefix(const PathCaseCache& cache, std::string_view text) {
  std::string_view prefix = text;
  for (;;) {
    if (auto hit = cache.find(std::string(prefix)); hit != cache.end()) {
      // "a/b" has one '/' and covers two segments; a hit on the empty key covers none.
      const std::size_t segments = prefix.empty() ? 0 : std::count(prefix.begin(), prefix.end(), '/') + 1;
      return CachedPathPrefix{segments, hit->second};
    }
    const auto parent = vossel_path_parent(prefix);
    if (!parent) return std::nullopt;
    prefix = *parent;
  }
}

ResolvedDirPath resolve_cached_dir_path(std::string_view directory, const PathCaseCache& cache) {
  std::string resolved(directory);
  if (const auto hit = find_cached_path_prefix(cache, directory)) {
    // The segments the key does not cover keep their requested spelling.
    std::size_t pos = 0;
    // For "A/b/c" with a hit on "A/b", two steps leave pos at 4 and the rest is "c"; npos means
    // the key covered everything.
    for (std::size_t i = 0; i < hit->segments && pos != std::string_view::npos; ++i) {
      pos = directory.find('/', pos);
      if (pos != std::string_view::npos) ++pos;
    }
    const std::string_view rest = pos == std::string_view::npos ? std::string_view() : directory.substr(pos);
    resolved = rest.empty() ? std::string(hit->disk_form) : join_vossel_paths(hit->disk_form, rest);
  }
  std::string_view trimmed = resolved;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  VosselPathBuf buf = new_vossel_path_buf(trimmed.size() + 1);
  vossel_path_push_segment(buf, trimmed);
  auto path = std::make_shared<const VosselPath>(new_shared_path_pair(std::move(buf)));
  return ResolvedDirPath{directory, std::make_shared<const std::string>(std::move(resolved)), std::move(path)};
}

void record_case_resolution(CaseResolutionResult result, PathCaseCache& cache) {
  // Other outcomes leave the cache unchanged; a known key gets the new disk form.
  if (auto* pair = std::get_if<ResolvedCasePair>(&result)) {
    cache.insert_or_assign(std::move(pair->requested), std::move(pair->disk_form));
  }
}

}  // namespace vossel::path
