#pragma once
// Predicates over node changes that the three-way diff of branch revisions
// asks change by change: does a source change still have to be applied on
// the target side, do the two sides conflict, which file mode wins. All of
// them only read their arguments; none allocates, blocks or fails, except
// `make_move_change`, which builds a record.
//
// Addresses are compared in one part at a time: the 32-byte content hash or
// the 16-byte file identity behind it. Of `mode` only bit 0, the executable
// bit, is ever looked at. A side "has a node" when its node id is neither the
// root nor the invalid id.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "vossel/state/node_change.hpp"

namespace vossel::change {

using state::ChangeList;
using state::NodeChange;
using state::NodeChangeState;
using state::PathValue;

// Node kinds as numbers, where a kind is returned as one.
enum class NodeKind : std::uint8_t { Directory = 0, File = 1, Link = 2 };

// File when the node flags hold File, else Link when they hold Link, else
// Directory.
NodeKind node_kind_of(std::uint16_t node_flags);

// The two address parts.
bool hash_parts_equal(const state::NodeAddress& a, const state::NodeAddress& b);
bool identity_parts_equal(const state::NodeAddress& a, const state::NodeAddress& b);

// The display text of the change's previous path; empty when it has none.
std::string_view change_previous_path_text(const NodeChange& change);

// Both sides are files with the same identity and the executable bit flipped.
bool mode_bit_changed(const NodeChange& change);

// A Keep whose only effect is the executable bit. The content hash is
// compared only when the target is a file or a link, so a directory target
// falls through to `mode_bit_changed`, which never holds for it.
bool is_mode_bit_only_change(const NodeChange& change);

// When both changes end in the same file (equal identities): `a`'s mode if
// `a` flipped the bit of that file, else `b`'s. The order matters; the
// three-way diff passes the source first. Absent for anything else.
std::optional<std::uint16_t> merged_file_mode(const NodeChange& a, const NodeChange& b);

// The content conflict test: both sides rewrote a file or link, to different
// hashes. A side that only moved or changed the mode never diverges.
bool content_changes_diverge(const NodeChange& a, const NodeChange& b);

// `q` lies below `p` by display text, component-wise ("a" holds "a/b", not
// "ab"), and is not `p` itself. The empty `p` holds only texts starting "/".
bool path_strictly_below(const PathValue& p, const PathValue& q);

// (kind of from, kind of to) when both sides have a node and the kinds
// differ; absent otherwise.
std::optional<std::pair<NodeKind, NodeKind>> node_kind_change(const NodeChange& change);

// Directory when a file became a directory, File when a directory became a
// file; absent for anything else (links, no kind change, a missing node).
std::optional<NodeKind> file_directory_swap(const NodeChange& change);

// A Move from `from` to `to` (both taken over), flagged Modify when the
// content hashes or the executable bits differ. Identities play no part.
NodeChange make_move_change(NodeChangeState from, NodeChangeState to);

// Filters over index lists of changes; `index` is always inside `changes`.
bool change_has_previous_path(const ChangeList& changes, std::size_t index);
bool is_keep_with_previous_path(const ChangeList& changes, std::size_t index);

}  // namespace vossel::change
