#pragma once
// Whole lists of a folder's children, for callers that compare folders child
// by child, stage a directory's entries or count what is staged below a
// folder. Each list is one pass over the sibling chain through the child
// walk of node_cursor.hpp; no name is read (entries carry the name hash).
//
// A listing that concurrent edits disturbed (the cursor restarted, or the
// folder's counter moved) may have met a child twice; the lists are then
// cleaned so that each child appears once. An undisturbed listing keeps
// chain order.
//
// Links: a link node's `address` is the linked state's address followed by
// the linked repository's id, its `child` the node of the linked state where
// its content starts. Following a link lists that node in the linked state
// (opened through the caller's `LinkOpener`); a chain of more than
// kMaxLinkDepth links is damaged data and fails with `InvalidPath`.
//
// No lock is held between suspension points; the returned lists belong to
// the caller.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <vector>

#include "vossel/state/path_lookup.hpp"

namespace vossel::state {

// 16 bytes: the child's name hash, its id, and its position in the list
// (its index when appended) shifted left by 5 ORed with its flags & 0x1b.
struct ChildEntry {
  std::uint64_t name_hash = 0;
  NodeId node = 0;
  std::uint32_t packed = 0;

  std::uint32_t position() const { return packed >> 5; }
  std::uint16_t flags() const { return static_cast<std::uint16_t>(packed & kChildEntryFlagMask); }
  static constexpr std::uint32_t kChildEntryFlagMask = 0x1b;  // File, Link, Dirty, Staged

  bool operator==(const ChildEntry&) const = default;
};
static_assert(sizeof(ChildEntry) == 16);

struct ChildHashEntry {
  NodeId node = 0;
  std::uint32_t position = 0;
  std::uint64_t name_hash = 0;

  bool operator==(const ChildHashEntry&) const = default;
};
static_assert(sizeof(ChildHashEntry) == 16);

// Children with this `ext_flags` bit are never listed as entries.
inline constexpr std::uint32_t kExtFlagHiddenEntry = 0x2;

struct ChildEntryList {
  std::vector<ChildEntry> entries;
  // The state the entries belong to when a link was followed; both empty
  // when they belong to the state that was asked.
  OpenedLink linked;
};

// The children of `node` as entries. INVALID (also as the start of a
// followed link), a file, and a link without `follow_links` give an empty
// list. Staged deletes (both bits of 0x90) are
// left out unless `keep_staged_deletes`. A linked state that cannot be
// opened fails with the context "Link error". Block, node and walk errors
// (`InvalidNodeHierarchy`, `SlowDown`) are returned.
asio::awaitable<StateResult<ChildEntryList>> collect_child_entries(State& state, const StoreAccess& access,
                                                                   NodeId node, bool keep_staged_deletes,
                                                                   bool follow_links, const LinkOpener& open_link);

// The ids of `node`'s children (links always followed). After a disturbed
// listing they are sorted ascending without repeats, not in chain order.
asio::awaitable<StateResult<std::vector<NodeId>>> collect_child_ids(State& state, const StoreAccess& access,
                                                                    NodeId node, const LinkOpener& open_link);

// Sorts ascending and removes repeats.
void sort_dedup_child_ids(std::vector<NodeId>& ids);

// The children as (id, position, name hash) (links always followed);
// `clean_up` is called with the list after a disturbed listing.
using ChildHashCleanUp = std::function<void(std::vector<ChildHashEntry>&)>;
asio::awaitable<StateResult<std::vector<ChildHashEntry>>> collect_child_name_hashes(State& state,
                                                                                    const StoreAccess& access,
                                                                                    NodeId node,
                                                                                    const ChildHashCleanUp& clean_up,
                                                                                    const LinkOpener& open_link);

// The clean-up of a disturbed listing: each child once, at the place it was
// seen last, in the order of those places.
void keep_last_seen_child_entries(std::vector<ChildEntry>& entries);
void keep_last_seen_child_hashes(std::vector<ChildHashEntry>& entries);

struct StagedFileCount {
  std::uint64_t count = 0;
  bool complete = true;
};

// How many files carrying `Staged` lie below `folder`, entering staged
// folders only (staged links are not entered). Never fails: a folder that
// cannot be listed is logged and counted as empty, an error later in a
// listing is dropped; either makes the count incomplete. A folder met again
// below itself (damaged data) also ends as incomplete.
asio::awaitable<StagedFileCount> count_staged_files(State& state, const StoreAccess& access, NodeId folder);

}  // namespace vossel::state
