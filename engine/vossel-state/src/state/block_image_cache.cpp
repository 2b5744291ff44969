#include "block_image_cache.hpp"

#include <algorithm>
#include <array>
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

using Image = std::array<std::uint8_t, kNodeBlockSize>;

struct Held {
  Key key;
  // The store the image came from; expired or replaced, the entry is stale
  // (a new store may sit at the old one's address).
  std::weak_ptr<store::ImmutableStorage> store;
  std::unique_ptr<Image> image;
};

struct Table {
  std::mutex lock;
  std::list<Held> order;  // most recently used first
  std::unordered_map<Key, std::list<Held>::iterator, KeyHash> by_key;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: reads may run during exit
  return *t;
}

Key key_of(const StoreAccess& access, const Hash32& address) {
  return Key{access.store.get(), access.repository_id, address};
}

}  // namespace

bool copy_held_image(const StoreAccess& access, const Hash32& address, std::span<std::uint8_t, kNodeBlockSize> out) {
  if (!access.store) return false;
  Table& t = table();
  std::lock_guard guard(t.lock);
  auto found = t.by_key.find(key_of(access, address));
  if (found == t.by_key.end()) return false;
  auto at = found->second;
  if (at->store.lock() != access.store) {
    t.by_key.erase(found);
    t.order.erase(at);
    return false;
  }
  t.order.splice(t.order.begin(), t.order, at);
  std::copy(at->image->begin(), at->image->end(), out.begin());
  return true;
}

void keep_image(const StoreAccess& access, const Hash32& address, std::span<const std::uint8_t, kNodeBlockSize> image) {
  if (!access.store) return;
  // Copied before the lock is taken: the lock only links the entry in.
  auto copy = std::make_unique<Image>();
  std::copy(image.begin(), image.end(), copy->begin());
  const Key key = key_of(access, address);
  Table& t = table();
  std::lock_guard guard(t.lock);
  if (auto found = t.by_key.find(key); found != t.by_key.end()) {
    found->second->store = access.store;
    found->second->image = std::move(copy);
    t.order.splice(t.order.begin(), t.order, found->second);
    return;
  }
  t.order.push_front(Held{key, access.store, std::move(copy)});
  t.by_key.emplace(key, t.order.begin());
  while (t.order.size() > kHeldImages) {
    t.by_key.erase(t.order.back().key);
    t.order.pop_back();
  }
}

void forget_all_images() {
  Table& t = table();
  std::lock_guard guard(t.lock);
  t.by_key.clear();
  t.order.clear();
}

}  // namespace vossel::state::block_image_cache
