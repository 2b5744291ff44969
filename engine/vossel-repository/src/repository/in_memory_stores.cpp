#include "vossel/repository/in_memory_stores.hpp"

#include <map>
#include <mutex>
#include <string>

namespace vossel::repository {

namespace {

struct InMemoryStores {
  std::mutex lock;
  // Two maps, as a pair may be only half there: a lookup wants both.
  std::map<std::string, std::shared_ptr<store::ImmutableStorage>> immutable;           // guarded by lock
  std::map<std::string, std::shared_ptr<mutable_store::MutableStorage>> mutable_store;  // guarded by lock
};

InMemoryStores& kept() {
  // Never destroyed: the stores live until the process ends, and engine
  // threads may still use them while it exits.
  static InMemoryStores* instance = new InMemoryStores();
  return *instance;
}

}  // namespace

std::optional<store_handles::RepositoryStores> find_in_memory_stores(const std::filesystem::path& folder) {
  auto& cache = kept();
  const std::string key = folder.string();
  std::lock_guard guard(cache.lock);
  auto immutable = cache.immutable.find(key);
  auto mutable_store = cache.mutable_store.find(key);
  if (immutable == cache.immutable.end() || mutable_store == cache.mutable_store.end() || !immutable->second ||
      !mutable_store->second)
    return std::nullopt;
  return store_handles::RepositoryStores{immutable->second, mutable_store->second};
}

void cache_in_memory_stores(const std::filesystem::path& folder, const store_handles::RepositoryStores& stores) {
  auto& cache = kept();
  const std::string key = folder.string();
  std::lock_guard guard(cache.lock);
  cache.immutable[key] = stores.immutable;
  cache.mutable_store[key] = stores.mutable_store;
}

}  // namespace vossel::repository
