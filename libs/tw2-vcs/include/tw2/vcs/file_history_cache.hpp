#pragma once
// The small most-recently-used cache of full file histories a back end keeps.

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <utility>

#include "tw2/vcs/file_history.hpp"

namespace tw2::vcs {

// Four texts that the back end chooses; equal when all four are equal (an
// absent text equals only an absent text).
struct FileHistoryCacheKey {
  std::string first;
  std::string second;
  std::optional<std::string> third;
  std::optional<std::string> fourth;

  bool operator==(const FileHistoryCacheKey&) const = default;
};

// At most `kCapacity` pairs, most recently used first.
// Not thread-safe: guarded by the owning back-end service's mutex, which every
// caller of the functions below holds.
struct FileHistoryCache {
  static constexpr std::size_t kCapacity = 16;
  std::list<std::pair<FileHistoryCacheKey, FileHistory>> pairs;
};

// The history stored under `key`, moved to the front; null when absent. The
// pointer stays valid until the cache is next changed.
const FileHistory* file_history_cache_get(FileHistoryCache& cache, const FileHistoryCacheKey& key);

// Stores `history` under `key` at the front, replacing an equal key and
// dropping the least recently used pairs beyond the capacity.
void file_history_cache_put(FileHistoryCache& cache, FileHistoryCacheKey key, FileHistory history);

}  // namespace tw2::vcs
