/*
 * Counts, per repository root, how many retention scopes are alive in the process. A scope adds
 * one on construction and takes it back on destruction, and the query asks whether a root has a
 * count, all under one lock.
 */
#include "tw2/vossel/store_retention.hpp"

#include <map>
#include <mutex>

namespace tw2::vossel {

namespace {

struct RetentionRegistry {
  std::mutex lock;  // guards `scopes`
  std::map<std::string, int, std::less<>> scopes;
};

RetentionRegistry& registry() {
  static RetentionRegistry instance;
  return instance;
}

std::string retention_key(const std::filesystem::path& root) {
  // Different spellings must share one count: "/a/b/../c/" becomes "/a/c", and a lone "/" is kept.
  std::string key = root.lexically_normal().generic_string();
  while (key.size() > 1 && key.ends_with('/')) key.pop_back();
  return key;
}

}  // namespace

StoreRetentionScope::StoreRetentionScope(const std::filesystem::path& repository_root)
    : key_(retention_key(repository_root)) {
  if (key_.empty()) return;
  auto& r = registry();
  std::lock_guard guard(r.lock);
  ++r.scopes[key_];
}

StoreRetentionScope::StoreRetentionScope(StoreRetentionScope&& other) noexcept : key_(std::move(other.key_)) {
  // An empty key marks a scope that holds no count, so the moved-from destructor does not subtract
  // a second time.
  other.key_.clear();
}

StoreRetentionScope::~StoreRetentionScope() {
  if (key_.empty()) return;
  auto& r = registry();
  std::lock_guard guard(r.lock);
  auto found = r.scopes.find(key_);
  // Erasing at zero lets the query test for presence alone.
  if (found != r.scopes.end() && --found->second <= 0) r.scopes.erase(found);
}

bool store_retention_requested(const std::filesystem::path& repository_root) {
  const std::string key = retention_key(repository_root);
  if (key.empty()) return false;
  auto& r = registry();
  std::lock_guard guard(r.lock);
  return r.scopes.contains(key);
}

}  // namespace tw2::vossel
