#pragma once
// Which changed-entry records the changed-file listings show, and three
// searches over such lists. Pure.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tw2::commands::media {

struct SubmoduleChangeState {
  bool submodule_changed = false;
  std::uint8_t submodule_mode = 0;
};

struct ChangedEntry {
  std::string path;             // bytes
  std::uint8_t entry_kind = 0;  // odd: never listed; 2: carries submodule state
  std::uint8_t status = 0;      // 0 unchanged ... 8 conflicted
  std::optional<SubmoduleChangeState> submodule;
  std::optional<std::uint8_t> side;
};

inline constexpr std::uint8_t kStatusAdded = 2, kStatusDeleted = 3, kStatusConflicted = 8;

bool is_listed_change(const ChangedEntry& entry);
// The first listed entry without a side, its path as text.
std::optional<std::string> first_listed_path(const std::vector<ChangedEntry>& entries);

// Walks a list once; each call continues after the previous match.
class ListedChangeWalk {
 public:
  explicit ListedChangeWalk(const std::vector<ChangedEntry>& entries) : entries_(entries) {}
  std::optional<ChangedEntry> next_listed();
  std::optional<ChangedEntry> next_listed_in_set(const std::set<std::string>& paths);

 private:
  const std::vector<ChangedEntry>& entries_;
  std::size_t at_ = 0;
};

}  // namespace tw2::commands::media
