#include "block_image_cache.hpp"

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vossel::state::block_image_cache {

namespace {

struct Key {
  const store::ImmutableStorage* store = nullptr;
  RepositoryId partition{};
  Hash32 address{};
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    // The address is already a hash of the record's bytes.
    std::size_t h = 0;
    std::memcpy(&h, k.address.data(), sizeof(h));
    return h ^ std::hash<const void*>{}(k.store);
  }
};

struct Held {
  Key key;
  // The store the bytes came from; expired or replaced, the entry is stale
  // (a new store may sit at the old one's address).
  std::weak_ptr<store::ImmutableStorage> store;
  std::vector<std::uint8_t> bytes;
};

struct Table {
  std::mutex lock;
  std::list<Held> order;  // most recently used first
  std::unordered_map<Key, std::list<Held>::iterator, KeyHash> by_key;
  std::size_t bytes = 0;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: reads may run during exit
  return *t;
}

Key key_of(const StoreAccess& access, const Hash32& address) {
  return Key{access.store.get(), access.repository_id, address};
}

void drop(Table& t, std::list<Held>::iterator at) {
  t.bytes -= at->bytes.size();
  t.by_key.erase(at->key);
  t.order.erase(at);
}

// The live entry for the key, moved to the front; none (a stale one
// dropped) otherwise. Needs the table's lock.
std::list<Held>::iterator find_live(Table& t, const StoreAccess& access, const Hash32& address) {
  auto found = t.by_key.find(key_of(access, address));
  if (found == t.by_key.end()) return t.order.end();
  auto at = found->second;
  if (at->store.lock() != access.store) {
    drop(t, at);
    return t.order.end();
  }
  t.order.splice(t.order.begin(), t.order, at);
  return at;
}

}  // namespace

bool copy_held_record(const StoreAccess& access, const Hash32& address, std::span<std::uint8_t> out) {
  if (!access.store) return false;
  Table& t = table();
  std::lock_guard guard(t.lock);
  auto at = find_live(t, access, address);
  if (at == t.order.end() || at->bytes.size() != out.size()) return false;
  std::copy(at->bytes.begin(), at->bytes.end(), out.begin());
  return true;
}

std::optional<std::vector<std::uint8_t>> held_record(const StoreAccess& access, const Hash32& address) {
  if (!access.store) return std::nullopt;
  Table& t = table();
  std::lock_guard guard(t.lock);
  auto at = find_live(t, access, address);
  if (at == t.order.end()) return std::nullopt;
  return at->bytes;
}

void keep_record(const StoreAccess& access, const Hash32& address, std::span<const std::uint8_t> bytes) {
  if (!access.store || bytes.size() > kLargestHeldRecord) return;
  // Copied before the lock is taken: the lock only links the entry in.
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  const Key key = key_of(access, address);
  Table& t = table();
  std::lock_guard guard(t.lock);
  if (auto found = t.by_key.find(key); found != t.by_key.end()) drop(t, found->second);
  t.bytes += copy.size();
  t.order.push_front(Held{key, access.store, std::move(copy)});
  t.by_key.emplace(key, t.order.begin());
  while (t.bytes > kHeldBytes) drop(t, std::prev(t.order.end()));
}

}  // namespace vossel::state::block_image_cache
