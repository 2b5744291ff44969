#pragma once
// Blob sizes by object id, as git reported them. An id names one content, so
// a size once read stays true for every tree and commit that holds the blob:
// the cache never has to be told what changed, only what git has said.
//
// Lock: the cache's mutex is a leaf lock, held to look up or extend the map,
// never while git runs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tw2::git {

using BlobSizes = std::unordered_map<std::string, std::uint64_t>;

class BlobSizeCache {
 public:
  bool empty() const;
  std::size_t size() const;

  // Calls `visit` with the map under the lock; `visit` must not run git or
  // reach this cache again.
  void read(const std::function<void(const BlobSizes&)>& visit) const;

  // Adds `sizes` (a size for an id already held is the same size).
  void remember(BlobSizes sizes);

  // Keeps `sizes` only: the listing of a whole tree bounds what is held.
  void replace(BlobSizes sizes);

 private:
  mutable std::mutex mutex_;
  BlobSizes sizes_;  // guarded by mutex_
};

}  // namespace tw2::git
