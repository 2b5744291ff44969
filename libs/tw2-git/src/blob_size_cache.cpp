/*
 * Keeps one size table behind a mutex that every method here takes; remember adds to what is held,
 * while replace discards it.
 */
#include "tw2/git/blob_size_cache.hpp"

#include <utility>

namespace tw2::git {

bool BlobSizeCache::empty() const {
  std::lock_guard lock(mutex_);
  return sizes_.empty();
}

std::size_t BlobSizeCache::size() const {
  std::lock_guard lock(mutex_);
  return sizes_.size();
}

void BlobSizeCache::read(const std::function<void(const BlobSizes&)>& visit) const {
  std::lock_guard lock(mutex_);
  visit(sizes_);
}

void BlobSizeCache::remember(BlobSizes sizes) {
  std::lock_guard lock(mutex_);
  if (sizes_.empty()) {
    sizes_ = std::move(sizes);
    return;
  }
  // A key present on both sides keeps the size already held.
  sizes_.merge(sizes);
}

void BlobSizeCache::replace(BlobSizes sizes) {
  std::lock_guard lock(mutex_);
  sizes_ = std::move(sizes);
}

}  // namespace tw2::git
