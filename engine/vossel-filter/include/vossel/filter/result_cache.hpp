#pragma once
// The per-filter cache of whole-path results.
//
// Keyed by the full key text: the 64-bit hash only picks the shard and the
// bucket, and a lookup compares the stored text, so two paths whose hashes
// collide never share a result. Valid for one pair of rule counts (the
// generation); a lookup that sees other counts empties every shard first.
//
// Locks: one read-write lock per shard; lookups take it shared, inserts and
// clears exclusively; two shards are never held together. The generation is
// an atomic read and replaced without a lock (two threads that both see a
// change both clear, which is harmless).

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vossel::filter {

// Where evaluation stands after a path: per set, the rule that set the state
// and whether the path is excluded (ignored / outside the view). A walk keeps
// one per node; the caller bytes are the walk's own and are carried from a
// parent to its children unchanged (evaluation never reads them).
struct FilterPosition {
  std::uint32_t ignore_index = 0;
  bool ignored = false;
  std::array<std::uint8_t, 3> ignore_caller{};
  std::uint32_t view_index = 0;
  bool outside_view = false;
  std::array<std::uint8_t, 3> view_caller{};
  bool operator==(const FilterPosition&) const = default;
};

struct CachedFilterResult {
  std::uint32_t depth = 0;
  FilterPosition position;
  bool operator==(const CachedFilterResult&) const = default;
};

class FilterResultCache {
 public:
  using HashFn = std::uint64_t (*)(std::string_view);
  static constexpr std::size_t kShards = 16;

  FilterResultCache();
  // For tests: every key hashes through `hash` (e.g. to force collisions).
  explicit FilterResultCache(HashFn hash);

  // Empties the cache when `generation` differs from the stored one.
  void check_generation(std::uint64_t generation);
  std::optional<CachedFilterResult> find(std::string_view key) const;
  void store(std::string_view key, const CachedFilterResult& value);
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    CachedFilterResult value;
  };
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<std::uint64_t, std::vector<Entry>> buckets;
  };
  Shard& shard_for(std::uint64_t h) { return shards_[h % kShards]; }
  const Shard& shard_for(std::uint64_t h) const { return shards_[h % kShards]; }

  HashFn hash_;
  std::atomic<std::uint64_t> generation_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace vossel::filter
