/*
 * Keeps a process-wide cache that tells which child of a folder carries a given name hash without
 * walking the sibling chain. index_folder walks the chain once, sorts the live children by hash
 * and publishes the result in a table guarded by one mutex. indexed_child fetches the index under
 * that mutex and searches it after letting go, which works because a published index is not
 * modified again. An outdated index is not removed when its folder changes; the comparison of
 * block and generation at lookup turns it down.
 */
#include "child_hash_index.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vossel/state/node_block.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_hierarchy.hpp"

namespace vossel::state::child_hash_index {

namespace {

// Bounds of what all indexes hold together: past them the expired ones go,
// then everything.
constexpr std::size_t kMaxIndexedChildren = std::size_t{1} << 20;
constexpr std::size_t kMaxIndexes = 4096;
// A chain longer than this loops or is damaged: left to the cursor.
constexpr std::size_t kMaxChainSteps = std::size_t{1} << 24;

struct FolderIndex {
  // Weak, so the cache does not keep a block in memory. Once the last owner lets go, the index
  // counts as expired and make_room may drop it.
  std::weak_ptr<NodeBlock> block;
  std::uint32_t generation = 0;
  std::vector<std::pair<std::uint64_t, NodeId>> children;  // sorted by hash, one per hash
};

struct Key {
  // A bare address, which a later block may be given after this one is freed; the weak pointer in
  // the index tells the two apart.
  const NodeBlock* block = nullptr;
  std::uint32_t slot = 0;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    return std::hash<const void*>{}(k.block) ^ (static_cast<std::size_t>(k.slot) * 0x9E3779B97F4A7C15ull);
  }
};

struct Table {
  std::mutex lock;
  std::unordered_map<Key, std::shared_ptr<const FolderIndex>, KeyHash> folders;
  // Sum of the child counts of the indexes in the map. Insertion, replacement and eviction must
  // each adjust it, since make_room decides by it.
  std::size_t children = 0;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: lookups may run during exit
  return *t;
}

// Needs the table's lock held, and may erase any entry, so references into the map must be taken
// after it. With 1,048,000 children held and 1,000 to add, the sum of 1,049,000 passes the bound
// of 1,048,576 and the expired indexes go.
void make_room(Table& t, std::size_t adding) {
  if (t.folders.size() < kMaxIndexes && t.children + adding <= kMaxIndexedChildren) return;
  std::erase_if(t.folders, [&t](const auto& entry) {
    if (!entry.second->block.expired()) return false;
    t.children -= entry.second->children.size();
    return true;
  });
  if (t.folders.size() < kMaxIndexes && t.children + adding <= kMaxIndexedChildren) return;
  t.folders.clear();
  t.children = 0;
}

}  // namespace

IndexAnswer indexed_child(const SharedNodeBlock& folder_block, NodeId folder, std::uint64_t name_hash) {
  if (!folder_block) return {};
  std::shared_ptr<const FolderIndex> index;
  {
    Table& t = table();
    std::lock_guard guard(t.lock);
    auto found = t.folders.find(Key{folder_block.get(), slot_of(folder)});
    if (found == t.folders.end()) return {};
    // The copied pointer keeps the index alive after the lock is released, even if another thread
    // clears the table meanwhile.
    index = found->second;
  }
  const NodeBlock& block = *folder_block;
  if (index->block.lock() != folder_block || block.generation(slot_of(folder)) != index->generation) return {};
  auto at = std::lower_bound(index->children.begin(), index->children.end(), name_hash,
                             [](const auto& entry, std::uint64_t hash) { return entry.first < hash; });
  if (at == index->children.end() || at->first != name_hash) return IndexAnswer{true, std::nullopt};
  return IndexAnswer{true, at->second};
}

void index_folder(State& state, const SharedNodeBlock& folder_block, NodeId folder) {
  if (!folder_block) return;
  const auto [record, generation] = read_node_slot_snapshot(*folder_block, slot_of(folder));
  if (!record.is_directory()) return;
  std::vector<std::pair<std::uint64_t, NodeId>> children;
  SharedNodeBlock block;
  std::uint32_t loaded = INVALID_NODE;
  std::size_t steps = 0;
  // A loop after the child a search found would otherwise be walked (and
  // collected) up to the step bound on every search of the folder.
  CycleDetector cycle;
  for (NodeId at = record.child; !is_no_node(at); ++steps) {
    if (steps >= kMaxChainSteps || cycle.step(at)) return;
    if (block_index_of(at) != loaded) {
      loaded = block_index_of(at);
      block = loaded == block_index_of(folder) ? folder_block : find_loaded_node_block(state, loaded);
      if (!block) return;
    }
    const Node child = block->read_node(slot_of(at));
    if (child.parent != folder) return;
    if (!child.is_discarded()) children.emplace_back(child.name_hash, at);
    at = child.sibling;
  }
  // Chain order decides among equal hashes: the first stays.
  std::stable_sort(children.begin(), children.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Hashes 7, 3, 7 in chain order sort to 3, 7, 7 with the earlier 7 in front, and that one is
  // kept.
  children.erase(std::unique(children.begin(), children.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 children.end());
  // The generation was read together with the record before the walk. If it differs now, the list
  // may mix two versions of the chain.
  if (folder_block->generation(slot_of(folder)) != generation || children.size() > kMaxIndexedChildren) return;

  auto index = std::make_shared<FolderIndex>();
  index->block = folder_block;
  index->generation = generation;
  index->children = std::move(children);
  Table& t = table();
  std::lock_guard guard(t.lock);
  make_room(t, index->children.size());
  auto& slot = t.folders[Key{folder_block.get(), slot_of(folder)}];
  // A rebuilt index replaces the old entry, whose children must leave the count first.
  if (slot) t.children -= slot->children.size();
  t.children += index->children.size();
  slot = std::move(index);
}

}  // namespace vossel::state::child_hash_index
