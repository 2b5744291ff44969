#pragma once
// The links that staging and unstaging passed through, remembered in a map
// shared by the tasks of one operation: keyed by the link's walked path, the
// id of the repository holding the link and the link node, with one flag
// byte per entry (set by the caller; registering a hop again clears it).
//
// Locks: one mutex per shard; a call takes exactly one shard lock and holds
// nothing else, so tasks on any thread may call at once.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vossel/link/nested_links.hpp"

namespace vossel::link {

struct SharedPathKey {
  std::string path;
  RepositoryId repository{};
  NodeId node = state::INVALID_NODE;
  bool operator==(const SharedPathKey&) const = default;
};

class SharedPathMap {
 public:
  static constexpr std::size_t kShards = 16;

  // Inserts `key` with `flag`, or clears the flag of the entry already there.
  void upsert(const SharedPathKey& key, std::uint8_t flag = 0);
  // Sets the flag of an entry (inserting it when absent).
  void set_flag(const SharedPathKey& key, std::uint8_t flag);
  std::optional<std::uint8_t> flag_of(const SharedPathKey& key) const;
  std::size_t size() const;
  // Every entry, in no fixed order.
  std::vector<std::pair<SharedPathKey, std::uint8_t>> entries() const;

 private:
  struct KeyHash {
    std::size_t operator()(const SharedPathKey& key) const;
  };
  struct Shard {
    mutable std::mutex lock;
    std::unordered_map<SharedPathKey, std::uint8_t, KeyHash> entries;  // guarded by lock
  };
  Shard& shard_of(const SharedPathKey& key);
  const Shard& shard_of(const SharedPathKey& key) const;
  std::array<Shard, kShards> shards_;
};

// Inserts each crossed link, outermost first: its walked path, the holding
// repository's id (of the hop's access) and its node; an entry already there
// only has its flag cleared.
void register_link_hops(const std::vector<LinkHop>& hops, SharedPathMap& map);

}  // namespace vossel::link
