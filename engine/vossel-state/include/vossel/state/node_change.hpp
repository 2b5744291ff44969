#pragma once
// Changes between two states, or between a state and the working copy: one
// `NodeChange` per node, with what it was (`from`), what it became (`to`) and
// what happened. Diff streams carry them one at a time; consumers keep them
// in lists (`ChangeList`) that this header pairs into moves, sorts and
// inverts. Records own shared handles (repository, state, path); lists are
// plain values owned by one task.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vossel/state/path_lookup.hpp"
#include "vossel/state/repository_filter.hpp"
#include "vossel/state/state.hpp"

namespace vossel::state {

namespace change_action {
inline constexpr std::uint16_t Keep = 0;
inline constexpr std::uint16_t Add = 1;
inline constexpr std::uint16_t Delete = 2;
inline constexpr std::uint16_t Move = 3;
inline constexpr std::uint16_t Copy = 4;
inline constexpr std::uint16_t Graft = 5;
}  // namespace change_action

// Change flags. The conflict names are multi-bit values.
namespace change_flags {
inline constexpr std::uint16_t None = 0x0;
inline constexpr std::uint16_t Modify = 0x1;
inline constexpr std::uint16_t Merge = 0x2;
inline constexpr std::uint16_t Conflict = 0x6;
inline constexpr std::uint16_t ConflictResolved = 0xE;
inline constexpr std::uint16_t ConflictAutomerged = 0x16;
inline constexpr std::uint16_t ConflictMine = 0x26;
inline constexpr std::uint16_t ConflictTheirs = 0x46;
inline constexpr std::uint16_t Staged = 0x80;
inline constexpr std::uint16_t Dirty = 0x100;
inline constexpr std::uint16_t LocalMode = 0x200;
inline constexpr std::uint16_t HoldsContent = 0x400;
}  // namespace change_flags

// What a diff that looks at the working copy saw at the path.
struct ObservedEntry {
  enum class Kind : std::uint8_t { NotExist, Directory, File };
  Kind kind = Kind::NotExist;
  std::uint8_t executable = 0;  // 0 no, 1 yes, 2 the file system gave no permission bits
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // milliseconds since the Unix epoch
  bool operator==(const ObservedEntry&) const = default;
};

// What a side needs of its repository: the store access its state is read
// through and the repository's path filter.
struct ChangeRepository {
  std::shared_ptr<const StoreAccess> access;
  std::shared_ptr<const RepositoryFilter> filter = admit_all_filter();
};
using SharedChangeRepository = std::shared_ptr<const ChangeRepository>;

struct NodeMapping {
  SharedChangeRepository repository;
  SharedState state;
  PathValue path;
  NodeId node = INVALID_NODE;
};

struct NodeChangeState {
  std::optional<ObservedEntry> observed;
  NodeMapping mapping;
  NodeAddress address{};  // all zero for a side without a node
  std::uint16_t flags = 0;
  std::uint16_t mode = 0;

  // The 16-byte tail of the address: the file's identity.
  std::span<const std::uint8_t, 16> identity() const { return std::span<const std::uint8_t, 16>(address.data() + 32, 16); }
};

struct NodeChange {
  NodeChangeState from;
  NodeChangeState to;
  std::uint16_t flags = 0;
  std::uint16_t action = change_action::Keep;

  // The from side for a delete, the to side for any other action.
  const NodeChangeState& content_side() const { return action == change_action::Delete ? from : to; }
};

using ChangeList = std::vector<NodeChange>;

// The record the side names, read from its state; "Invalid node" for a side
// without a node; block loading errors pass.
asio::awaitable<StateResult<Node>> read_change_state_node(const NodeChangeState& side);

enum class ChangeSide { None, From, To };
// The chosen side's record, or nothing when its block cannot be loaded (the
// failure is not reported); an all-zero record for `None`.
asio::awaitable<std::optional<Node>> read_change_side_node(const NodeChange& change, ChangeSide side);

// Turns an add and a delete of the same file identity (the 16-byte address
// tail of the content side) into one move at the add's place: the add takes
// the delete's from side, gains `Modify` when the content hash or the
// executable bit of the mode differs, and the delete leaves the list. Links
// and sides without an identity never pair; the earliest unpaired record of
// the other action wins. Never fails.
void pair_changes_by_content(ChangeList& changes);

// Ascending by the path each change applies to (the content side's display
// path: the from path of a Delete, else the to path), bytewise as unsigned,
// a path before every longer path it begins ("a" before "a/b"); records with
// equal paths keep no particular order.
void sort_change_records(ChangeList& changes);

// The from path of a move record (action Move with a non-empty from path);
// the empty path for any other record.
std::string_view move_source_path(const NodeChange& change);

// Move-source order: `sort_change_records`' comparison over
// `move_source_path`, so records that are not moves come first.
bool move_source_less(const NodeChange& a, const NodeChange& b);

// Add and copy become delete; delete becomes add unless it is a conflict whose
// to side is a staged delete; sides swap; only `Modify` survives.
void invert_node_change(NodeChange& change);
// Reverses the list and inverts every record once.
void invert_change_list(ChangeList& changes);

// A move whose from and to key paths are equal (only letter case changed).
bool is_case_only_move(const NodeChange& change);

// Advances `it` to just past the next `Delete` record and gives a copy of it
// (its shared handles gain a reference each); nothing once `end` is reached.
std::optional<NodeChange> next_deleted_change(ChangeList::const_iterator& it, ChangeList::const_iterator end);

}  // namespace vossel::state
