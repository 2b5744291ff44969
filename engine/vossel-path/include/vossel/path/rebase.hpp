#pragma once
// Moving repository paths and change records from one root to another (a
// linked repository's or a layer's paths in the parent's terms). No failure:
// a path outside the old root gives nothing, or the root inside a record.

#include <cstdint>
#include <optional>
#include <type_traits>
#include <span>
#include <utility>
#include <vector>

#include "vossel/path/path_text.hpp"
#include "vossel/path/vossel_path.hpp"

namespace vossel::path {

// Nothing when `path` does not lie strictly below `prefix` (exact bytes);
// otherwise (path, the rest below the prefix joined onto `base` as a child).
// A path equal to the prefix gives (path, base).
std::optional<std::pair<VosselPath, VosselPath>> rebase_path_below_prefix(const VosselPath& prefix,
                                                                          const VosselPath& base,
                                                                          const VosselPath& path);

// rebase_path_below_prefix of the first path of `paths` that the prefix holds.
std::optional<std::pair<VosselPath, VosselPath>> find_first_rebased_path(std::span<const VosselPath> paths,
                                                                         const VosselPath& prefix,
                                                                         const VosselPath& base);

// As rebase_path_below_prefix, but the prefix test folds the path's
// components and compares them with the prefix's key text. Gives (the path
// relative to the prefix, that rest joined onto `base`).
std::optional<std::pair<VosselPath, VosselPath>> relativize_and_rebase(const VosselPath& prefix,
                                                                       const VosselPath& base,
                                                                       const VosselPath& path);

// Access to a change record's two path fields and its kind code, for a
// record type of the diff code:
//   static VosselPath& first(Record&);  static VosselPath& second(Record&);
//   static const VosselPath& first(const Record&);  (and second)
//   static std::uint16_t kind(const Record&);
// The search path is the second path, or the first for kind code 2.
template <class Access, class Record>
const VosselPath& change_search_path(const Record& record) {
  return Access::kind(record) == 2 ? Access::first(record) : Access::second(record);
}

// `path` moved from `old_root` onto `new_root` when the old root holds it,
// else the root.
VosselPath rebase_or_root(const VosselPath& path, const VosselPath& old_root, const VosselPath& new_root);

// Copies of the records whose search path lies below `selection`, in input
// order, each with both path fields moved from `old_root` onto `new_root`
// (a field outside the old root becomes the root; for kind code 3 an empty
// first path stays empty). Every other field is copied unchanged.
template <class Access, class Record>
std::vector<Record> rebase_change_records(std::span<const Record> records, const VosselPath& selection,
                                          const VosselPath& old_root, const VosselPath& new_root) {
  std::vector<Record> kept;
  for (const Record& record : records) {
    if (!vossel_path_strip_dir_prefix(change_search_path<Access>(record), selection)) continue;
    Record copy = record;
    const VosselPath& first = Access::first(record);
    if (Access::kind(record) == 3 && first.is_root()) {
      Access::first(copy) = empty_vossel_path_value();
    } else {
      Access::first(copy) = rebase_or_root(first, old_root, new_root);
    }
    Access::second(copy) = rebase_or_root(Access::second(record), old_root, new_root);
    kept.push_back(std::move(copy));
  }
  return kept;
}

// The paired form: of each pair the second record is used (`SecondOf` gives it).
template <class Access, class Pair, class SecondOf>
auto rebase_change_record_pairs(std::span<const Pair> pairs, const VosselPath& selection,
                                const VosselPath& old_root, const VosselPath& new_root, SecondOf second_of) {
  using Record = std::remove_cvref_t<decltype(second_of(pairs[0]))>;
  std::vector<Record> seconds;
  seconds.reserve(pairs.size());
  for (const Pair& pair : pairs) seconds.push_back(second_of(pair));
  return rebase_change_records<Access, Record>(std::span<const Record>(seconds), selection, old_root, new_root);
}

}  // namespace vossel::path
