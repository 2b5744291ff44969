#pragma once
// The unmerged paths of `git status --porcelain=v2 -z` output, with the kind
// of each conflict. Pure; never fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw2::git {

enum class UnmergedKind : std::uint8_t { BothModified, BothAdded, DeletedByUs, DeletedByThem };

struct UnmergedEntry {
  std::string path;
  UnmergedKind kind = UnmergedKind::BothModified;
  bool operator==(const UnmergedEntry&) const = default;
};

// Every "u " record in output order; the path is the rest of the record,
// byte for byte (spaces at either end belong to the name). Kind from the XY state: "AA" both
// added, "DU" deleted by us, "UD" deleted by them, anything else both
// modified. Records with fewer than ten fields or an empty path, and all
// other records (the source path after a rename or copy record included),
// are passed over.
std::vector<UnmergedEntry> parse_unmerged_entries(std::string_view output);

}  // namespace tw2::git
