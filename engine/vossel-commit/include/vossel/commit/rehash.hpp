#pragma once
// Directory rehash: after a commit wrote every changed file and removed its
// deletions, each staged directory gets a new hash and total size computed
// from its children, bottom-up, so the root hash names the whole tree (a
// Merkle tree). Unstaged directories are never entered: their stored hash
// and size stand, so the cost follows the number of changed directories.
//
// The same walk checks that the commit left nothing half done: a child still
// staged for deletion, dirty, or staged as a file or link, or a non-empty
// file without a content hash, fails the rehash with a commit error. Nodes
// rehashed before a failure keep their new hashes in the abandoned state.
//
// Each staged child directory is rehashed in its own task on the caller's
// executor; a directory is written only after all of its child tasks ended.
// Blocks are read under their read lock, the hash written under the write
// lock; record lists and name buffers belong to one directory's rehash.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/state/node.hpp"
#include "vossel/state/node_block.hpp"
#include "vossel/state/state.hpp"
#include "vossel/state/store_access.hpp"

namespace vossel::commit {

using error_set::CommitError;

// The one key of every directory hash (keyed BLAKE3): 32 ASCII bytes that
// say what is hashed, so these hashes never collide with content hashes.
inline constexpr std::string_view kDirectoryHashKey = "exact child names of a directory";
static_assert(kDirectoryHashKey.size() == 32);

// One child of a directory as its hash sees it. Only the first 72 bytes of
// the encoded record are hashed; `name_begin`/`name_end` locate the name in
// the directory's name buffer.
struct DirectoryChildRecord {
  std::uint64_t name_hash = 0;
  std::uint32_t mode = 0;
  state::NodeAddress address{};
  std::uint32_t link_target = 0;  // a link's `child` field, else 0
  std::uint64_t size = 0;
  std::uint32_t name_begin = 0;
  std::uint32_t name_end = 0;
};

inline constexpr std::size_t kChildRecordHashedSize = 72;

// Sorts `records` by `name_hash` (unsigned) and hashes, for each, its first
// 72 bytes little-endian, the name length (u32 LE) and the name's bytes.
// Names outside `names` count as empty.
state::Hash32 hash_directory_children(std::span<DirectoryChildRecord> records, std::string_view names);

// Recomputes directory `id`'s hash (first 32 bytes of `address`) and total
// size from its children and clears its staged bits (only the low four
// flag bits stay). An unstaged directory other than the root is left as it
// is. Nothing is written when a check or a child fails.
asio::awaitable<std::expected<void, CommitError>> rehash_directory(const state::StoreAccess& access,
                                                                   state::State& state, state::NodeId id);

// A staged child directory after its rehash: its record values for the
// parent's list at `index`.
struct RehashedChild {
  std::uint32_t index = 0;
  std::uint64_t name_hash = 0;
  std::uint16_t mode = 0;
  state::NodeAddress address{};
  std::uint32_t link_target = 0;
  std::uint64_t size = 0;
};

// The body of one child task: rehashes `child`, then reads it back.
asio::awaitable<std::expected<RehashedChild, CommitError>> rehash_child_directory(const state::StoreAccess& access,
                                                                                 state::State& state,
                                                                                 state::NodeId child,
                                                                                 std::uint32_t index);

// Appends slot `slot`'s name, read from `block`'s loaded name table, to
// `names` and gives a copy of its record; fails with "node name offset {} +
// length {} exceeds name table size {}" for a name past the table's end.
state::StateResult<state::Node> resolve_node_name_from_name_table(const state::NodeBlock& block, std::uint32_t slot,
                                                                  std::string& names);

}  // namespace vossel::commit
