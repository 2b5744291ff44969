/*
 * Answers two questions about change records: whether a sorted list holds a given name in a record
 * that passes a flag and identifier test, and which paths have the bit of kFlagBit2 set in either
 * view. The name lookup judges the view that selected() returns, the collection looks at both.
 */
#include "vossel/working_copy/change_list_lookup.hpp"

#include <algorithm>

namespace vossel::working_copy {

namespace {

constexpr std::uint16_t kFlagBit2 = 2;
constexpr std::uint16_t kFlagBits01 = 3;

// The second return negates the first. With `mode` false and flags 4, no bit of mask 3 is set, so
// a first-view record passes and another one fails.
bool record_passes(const ChangeRecord& change, const Id16& id, bool mode) {
  const NodeView& view = change.selected();
  const bool bit2 = (view.flags & kFlagBit2) != 0;
  if (change.selector == kSelectFirstView) {
    return mode ? (bit2 && view.id == id) : (view.flags & kFlagBits01) == 0;
  }
  return mode ? (!bit2 || view.id != id) : (view.flags & kFlagBits01) != 0;
}

bool carries_flag_bit2(const ChangeRecord& change) {
  return ((change.first.flags | change.second.flags) & kFlagBit2) != 0;
}

}  // namespace

bool sorted_changes_contain_name(std::span<const ChangeRecord> changes, const Id16& id, std::string_view name,
                                 bool mode) {
  // string_view ordering is bytewise with the shorter text first on a common prefix.
  auto it = std::lower_bound(changes.begin(), changes.end(), name,
                             [](const ChangeRecord& change, std::string_view n) { return record_path(change) < n; });
  // Several records may share the name; they stand side by side in sorted input, and one passing
  // is enough.
  for (; it != changes.end() && record_path(*it) == name; ++it) {
    if (record_passes(*it, id, mode)) return true;
  }
  return false;
}

void collect_flagged_change_paths(BorrowedPathSet& paths, std::span<const ChangeRecord> changes,
                                  std::span<const ChangePair> pairs) {
  for (const ChangeRecord& change : changes) {
    if (carries_flag_bit2(change)) paths.insert(record_path(change));
  }
  for (const ChangePair& pair : pairs) {
    if (carries_flag_bit2(pair.second)) paths.insert(record_path(pair.second));
  }
}

}  // namespace vossel::working_copy
