#pragma once
// Parsers of the unpushed-commit listings: `rev-list --parents` lines and the
// regular files that unpushed commits add or change (LFS candidates). Pure;
// never fail.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw2::git {

// The id, or nothing when it is empty or all "0".
std::optional<std::string> nonzero_object_id(std::string_view id);

// (commit, parents) of one line; nothing for a line without words.
std::optional<std::pair<std::string, std::vector<std::string>>> parse_rev_list_parents_line(std::string_view line);

struct LfsCandidate {
  std::string object_id;
  std::string path;
  bool operator==(const LfsCandidate&) const = default;
};

// The regular files of `log --raw --no-abbrev -z --format=` output that were
// added or changed into a regular file with content (old mode 000000, 100644
// or 100755; new mode 100644 or 100755; a non-zero new id), in order.
std::vector<LfsCandidate> lfs_candidates_from_raw_log(std::string_view output);

}  // namespace tw2::git
