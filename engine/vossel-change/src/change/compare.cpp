/*
 * Answers the yes-or-no and which-kind questions the merge passes ask about one change or a pair
 * of changes, and builds move records. An address is compared in two separate parts: the first 32
 * bytes for content, the rest for which node it is. The larger tests are put together from these
 * two comparisons, the flag tests and the lowest mode bit. Nothing is stored between calls.
 */
#include "vossel/change/compare.hpp"

#include <algorithm>

#include "vossel/path/path_text.hpp"
#include "vossel/state/change_records.hpp"

namespace vossel::change {

namespace {

constexpr std::size_t kHashBytes = 32;

bool has_flag(std::uint16_t flags, std::uint16_t flag) { return (flags & flag) != 0; }
bool is_file_or_link(std::uint16_t flags) {
  return has_flag(flags, state::node_flags::File) || has_flag(flags, state::node_flags::Link);
}
// Looks at the lowest bit alone: 0644 and 0755 differ, while 0644 and 0600 count as equal.
bool mode_bits_differ(std::uint16_t a, std::uint16_t b) { return ((a ^ b) & 1u) != 0; }

}  // namespace

// Flags with neither the File nor the Link bit, zero included, mean a directory.
NodeKind node_kind_of(std::uint16_t node_flags) {
  if (has_flag(node_flags, state::node_flags::File)) return NodeKind::File;
  if (has_flag(node_flags, state::node_flags::Link)) return NodeKind::Link;
  return NodeKind::Directory;
}

bool hash_parts_equal(const state::NodeAddress& a, const state::NodeAddress& b) {
  return std::equal(a.begin(), a.begin() + kHashBytes, b.begin());
}

bool identity_parts_equal(const state::NodeAddress& a, const state::NodeAddress& b) {
  return std::equal(a.begin() + kHashBytes, a.end(), b.begin() + kHashBytes);
}

std::string_view change_previous_path_text(const NodeChange& change) {
  // A previous path is always one of the change's own paths, so the view
  // stays valid as long as the change does.
  if (!state::change_previous_path(change)) return {};
  return path::path_ref_as_str(change.from.mapping.path);
}

// Both sides must be the same file; a file replaced by another one with a different mode does not
// count as a flip.
bool mode_bit_changed(const NodeChange& change) {
  return has_flag(change.from.flags, state::node_flags::File) && has_flag(change.to.flags, state::node_flags::File) &&
         identity_parts_equal(change.from.address, change.to.address) &&
         mode_bits_differ(change.from.mode, change.to.mode);
}

bool is_mode_bit_only_change(const NodeChange& change) {
  if (change.action != state::change_action::Keep) return false;
  if (is_file_or_link(change.to.flags) && !hash_parts_equal(change.from.address, change.to.address)) return false;
  return mode_bit_changed(change);
}

// The mode of `a` wins when `a` flipped its bit, otherwise that of `b`, so the argument order
// matters if both did. With `a` going from 0644 to 0755 and `b` staying at 0644 the result is
// 0755. Two different files give no mode.
std::optional<std::uint16_t> merged_file_mode(const NodeChange& a, const NodeChange& b) {
  if (!has_flag(a.to.flags, state::node_flags::File) || !has_flag(b.to.flags, state::node_flags::File)) {
    return std::nullopt;
  }
  if (!identity_parts_equal(a.to.address, b.to.address)) return std::nullopt;
  return mode_bit_changed(a) ? a.to.mode : b.to.mode;
}

// True only when both sides rewrote the content and ended with different hashes; two sides that
// arrive at the same content agree.
bool content_changes_diverge(const NodeChange& a, const NodeChange& b) {
  if (!is_file_or_link(a.to.flags) || !is_file_or_link(b.to.flags)) return false;
  if (hash_parts_equal(a.from.address, a.to.address)) return false;
  if (hash_parts_equal(b.from.address, b.to.address)) return false;
  return !hash_parts_equal(a.to.address, b.to.address);
}

bool path_strictly_below(const PathValue& p, const PathValue& q) {
  const std::string_view above = path::path_ref_as_str(p);
  const std::string_view below = path::path_ref_as_str(q);
  return above != below && path::vossel_path_has_dir_prefix(below, above);
}

std::optional<std::pair<NodeKind, NodeKind>> node_kind_change(const NodeChange& change) {
  if (!state::side_has_node(change.from.mapping) || !state::side_has_node(change.to.mapping)) return std::nullopt;
  const NodeKind from = node_kind_of(change.from.flags);
  const NodeKind to = node_kind_of(change.to.flags);
  if (from == to) return std::nullopt;
  return std::pair{from, to};
}

// Gives the kind the node became; a swap that involves a link gives nothing.
std::optional<NodeKind> file_directory_swap(const NodeChange& change) {
  const auto kinds = node_kind_change(change);
  if (!kinds) return std::nullopt;
  if (kinds->first == NodeKind::File && kinds->second == NodeKind::Directory) return NodeKind::Directory;
  if (kinds->first == NodeKind::Directory && kinds->second == NodeKind::File) return NodeKind::File;
  return std::nullopt;
}

NodeChange make_move_change(NodeChangeState from, NodeChangeState to) {
  NodeChange change;
  // Compared before the two states are moved from below, since their contents can't be relied on
  // afterwards.
  const bool modified =
      !hash_parts_equal(from.address, to.address) || mode_bits_differ(from.mode, to.mode);
  change.from = std::move(from);
  change.to = std::move(to);
  change.action = state::change_action::Move;
  change.flags = modified ? state::change_flags::Modify : state::change_flags::None;
  return change;
}

bool change_has_previous_path(const ChangeList& changes, std::size_t index) {
  return state::change_previous_path(changes[index]).has_value();
}

bool is_keep_with_previous_path(const ChangeList& changes, std::size_t index) {
  return changes[index].action == state::change_action::Keep && change_has_previous_path(changes, index);
}

}  // namespace vossel::change
