/*
 * Keeps a map from path, repository and node to a one-byte flag, split into shards that each have
 * their own lock. A key's hash picks its shard, so single-key calls lock just one, and
 * `register_link_hops` feeds the hops of a lookup into it.
 */
#include "vossel/link/link_hops.hpp"

#include <functional>
#include <string_view>

namespace vossel::link {

std::size_t SharedPathMap::KeyHash::operator()(const SharedPathKey& key) const {
  std::size_t h = std::hash<std::string_view>{}(key.path);
  for (std::uint8_t b : key.repository) h = h * 131 + b;
  return h * 31 + key.node;
}

SharedPathMap::Shard& SharedPathMap::shard_of(const SharedPathKey& key) { return shards_[KeyHash{}(key) % kShards]; }
const SharedPathMap::Shard& SharedPathMap::shard_of(const SharedPathKey& key) const {
  return shards_[KeyHash{}(key) % kShards];
}

// A new key gets the given flag, but a repeated key drops to 0: after `set_flag(k, 2)`, `upsert(k,
// 1)` leaves 0. Use `set_flag` to overwrite with a chosen value.
void SharedPathMap::upsert(const SharedPathKey& key, std::uint8_t flag) {
  Shard& shard = shard_of(key);
  std::lock_guard guard(shard.lock);
  auto [it, inserted] = shard.entries.try_emplace(key, flag);
  if (!inserted) it->second = 0;
}

void SharedPathMap::set_flag(const SharedPathKey& key, std::uint8_t flag) {
  Shard& shard = shard_of(key);
  std::lock_guard guard(shard.lock);
  shard.entries[key] = flag;
}

// An absent key gives nullopt, which keeps it apart from a key whose flag is 0.
std::optional<std::uint8_t> SharedPathMap::flag_of(const SharedPathKey& key) const {
  const Shard& shard = shard_of(key);
  std::lock_guard guard(shard.lock);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return std::nullopt;
  return it->second;
}

// Shards are locked one after another, so with concurrent writers the sum may match no single
// moment; `entries` has the same limit.
std::size_t SharedPathMap::size() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard guard(shard.lock);
    n += shard.entries.size();
  }
  return n;
}

std::vector<std::pair<SharedPathKey, std::uint8_t>> SharedPathMap::entries() const {
  std::vector<std::pair<SharedPathKey, std::uint8_t>> out;
  for (const Shard& shard : shards_) {
    std::lock_guard guard(shard.lock);
    out.insert(out.end(), shard.entries.begin(), shard.entries.end());
  }
  return out;
}

void register_link_hops(const std::vector<LinkHop>& hops, SharedPathMap& map) {
  for (const LinkHop& hop : hops) {
    // A hop without store access is filed under a value-initialized repository id.
    SharedPathKey key{hop.path, hop.access ? hop.access->repository_id : RepositoryId{}, hop.node};
    map.upsert(key);
  }
}

}  // namespace vossel::link
