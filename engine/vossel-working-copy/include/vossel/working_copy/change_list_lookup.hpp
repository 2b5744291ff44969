#pragma once
// Searches over change lists: whether a sorted list names a path under a
// condition, and collecting the paths of flagged changes. No failure.

#include <span>
#include <string_view>
#include <unordered_set>

#include "vossel/working_copy/change_record.hpp"

namespace vossel::working_copy {

// Borrowed path texts; the change records they come from must outlive it.
using BorrowedPathSet = std::unordered_set<std::string_view>;

// `changes` is sorted by record path (bytewise, the shorter first on a common
// prefix). Finds the first record whose path is not less than `name` by binary
// search, then tests the records whose path equals `name` in order; true at the
// first that passes. The test, on the selected view's flags F and id I:
//   first view (selector 2),  mode false: F & 3 == 0
//   first view,               mode true:  F & 2 set and I == id
//   second view,              mode false: F & 3 != 0
//   second view,              mode true:  F & 2 clear or I != id
bool sorted_changes_contain_name(std::span<const ChangeRecord> changes, const Id16& id, std::string_view name,
                                 bool mode);

// Inserts into `paths` the record path of every change, and of the second
// record of every pair, whose first or second view has flag bit 2 set; array
// order, changes first. Nothing else is changed.
void collect_flagged_change_paths(BorrowedPathSet& paths, std::span<const ChangeRecord> changes,
                                  std::span<const ChangePair> pairs = {});

}  // namespace vossel::working_copy
