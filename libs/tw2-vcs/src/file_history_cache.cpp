/*
 * Keeps histories in a list ordered by last use: a lookup moves its pair to the front, and an
 * insert drops pairs from the back once the list exceeds its capacity.
 */
#include "tw2/vcs/file_history_cache.hpp"

#include <algorithm>

namespace tw2::vcs {

const FileHistory* file_history_cache_get(FileHistoryCache& cache, const FileHistoryCacheKey& key) {
  auto it = std::find_if(cache.pairs.begin(), cache.pairs.end(), [&](const auto& pair) { return pair.first == key; });
  if (it == cache.pairs.end()) return nullptr;
  cache.pairs.splice(cache.pairs.begin(), cache.pairs, it);
  // The pointer holds only until this pair is replaced or evicted by a later put.
  return &cache.pairs.front().second;
}

void file_history_cache_put(FileHistoryCache& cache, FileHistoryCacheKey key, FileHistory history) {
  cache.pairs.remove_if([&](const auto& pair) { return pair.first == key; });
  cache.pairs.emplace_front(std::move(key), std::move(history));
  while (cache.pairs.size() > FileHistoryCache::kCapacity) cache.pairs.pop_back();
}

}  // namespace tw2::vcs
