/*
 * Decides which changed entries are listed and walks over them. Both methods of ListedChangeWalk
 * advance the same position, so mixed calls go on from where the last one stopped.
 */
#include "tw2/commands/media/changed_entry_filters.hpp"

#include "tw2/dispatch/arg_readers.hpp"

namespace tw2::commands::media {

bool is_listed_change(const ChangedEntry& e) {
  if (e.entry_kind % 2 == 1) return false;
  if (e.status == kStatusConflicted) return false;
  if (e.entry_kind != 2) return true;
  const bool changed = e.submodule ? e.submodule->submodule_changed : (e.status == kStatusAdded || e.status == kStatusDeleted);
  if (changed) return true;
  // An otherwise unchanged submodule needs bit 2 set and bit 4 clear: mode 3 is listed, mode 6 is
  // not.
  return e.submodule && (e.submodule->submodule_mode & 2) && !(e.submodule->submodule_mode & 4);
}

std::optional<std::string> first_listed_path(const std::vector<ChangedEntry>& entries) {
  for (const auto& e : entries)
    if (is_listed_change(e) && !e.side) return dispatch::lossy_text(e.path);
  return std::nullopt;
}

std::optional<ChangedEntry> ListedChangeWalk::next_listed() {
  while (at_ < entries_.size()) {
    const auto& e = entries_[at_++];
    if (is_listed_change(e)) return e;
  }
  return std::nullopt;
}

// Entries outside the set are passed over for good; a later call does not return to them.
std::optional<ChangedEntry> ListedChangeWalk::next_listed_in_set(const std::set<std::string>& paths) {
  while (at_ < entries_.size()) {
    const auto& e = entries_[at_++];
    if (is_listed_change(e) && paths.contains(dispatch::lossy_text(e.path))) return e;
  }
  return std::nullopt;
}

}  // namespace tw2::commands::media
