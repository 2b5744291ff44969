#pragma once
// Name-hash indexes of large folders. A merge, a stage and a commit look up
// each of their paths in several states, and a folder's children form a
// chain: each lookup in a folder of a thousand files would step through
// hundreds of siblings. An index maps the folder's live children by name
// hash, in chain order (the first of equal hashes wins, as a search through
// the chain finds it). It is only ever a hint: it holds while the folder's
// block object is the one it was built from and the folder's generation
// counter has not moved (every change of the child chain but a same-hash
// rename moves it), and every child it names is checked against its record
// before it is used. Private to the library.

#include <cstdint>
#include <memory>
#include <optional>

#include "vossel/state/state.hpp"

namespace vossel::state::child_hash_index {

// Chains shorter than this are searched, not indexed.
inline constexpr std::uint32_t kIndexedFolderSteps = 32;

struct IndexAnswer {
  bool held = false;              // an index holds for the folder's current generation
  std::optional<NodeId> child;    // the child it names for the hash
};

// What the index of `folder` (whose record lives in `folder_block`) says of
// `name_hash`. A held index without the hash is no proof of absence: that
// is left to a search.
IndexAnswer indexed_child(const SharedNodeBlock& folder_block, NodeId folder, std::uint64_t name_hash);

// Builds the index of `folder` from the chain as the loaded blocks of
// `state` hold it, without waiting. Gives up (keeping no index) when a
// child's block is not in memory, a child names another parent, the chain
// is longer than any folder can be, or the generation moved meanwhile.
void index_folder(State& state, const SharedNodeBlock& folder_block, NodeId folder);

}  // namespace vossel::state::child_hash_index
