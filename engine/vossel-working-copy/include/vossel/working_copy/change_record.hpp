#pragma once
// The change record of state diffs: one change between two node views.
//
// Only the fields that the change-list lookups read are here so far. The
// state-diff and working-tree scanning code completes the record (its other
// fields, the meaning of the flag bits and of the view selector).

#include <cstdint>

#include "vossel/working_copy/vossel_path.hpp"

namespace vossel::working_copy {

// One side of a change: a node's path, identifier and flag word.
struct NodeView {
  VosselPath path;
  Id16 id{};
  std::uint16_t flags = 0;
};

// Selector value that picks the first view; any other value picks the second.
inline constexpr std::uint16_t kSelectFirstView = 2;

struct ChangeRecord {
  NodeView first;
  NodeView second;
  std::uint16_t selector = 0;

  const NodeView& selected() const { return selector == kSelectFirstView ? first : second; }
};

// Two change records side by side; the lookups look only at the second.
struct ChangePair {
  ChangeRecord first;
  ChangeRecord second;
};

// The record path: the display text of the selected view's path.
inline std::string_view record_path(const ChangeRecord& change) { return path_ref_as_str(change.selected().path); }

// The two path fields and the selector as the path library's change-record
// searches and rebasing see them (vossel/path/rebase.hpp): the selector is
// the kind code, and kind code 2 searches by the first path.
struct ChangeRecordPaths {
  static VosselPath& first(ChangeRecord& c) { return c.first.path; }
  static VosselPath& second(ChangeRecord& c) { return c.second.path; }
  static const VosselPath& first(const ChangeRecord& c) { return c.first.path; }
  static const VosselPath& second(const ChangeRecord& c) { return c.second.path; }
  static std::uint16_t kind(const ChangeRecord& c) { return c.selector; }
};

}  // namespace vossel::working_copy
