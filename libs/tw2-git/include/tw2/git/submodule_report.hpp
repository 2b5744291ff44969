#pragma once
// What a submodule pass did besides moving submodules: the record every pass
// returns and merges its nested passes into. Paths are repository-relative
// with '/' separators.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw2::git {

// Why a submodule was kept or skipped ("localChanges", "localCommits",
// "ignoredFiles", "ownRepository").
enum class KeptReason : std::uint8_t { LocalChanges = 0, LocalCommits = 1, IgnoredFiles = 2, OwnRepository = 3 };
std::string_view kept_reason_text(KeptReason reason);

struct PathReason {
  std::string path;
  KeptReason reason = KeptReason::LocalChanges;
  bool operator==(const PathReason&) const = default;
};
struct PathFailure {
  std::string path;
  std::string error;  // the user-facing message
  bool operator==(const PathFailure&) const = default;
};

struct SubmoduleUpdateReport {
  std::vector<PathReason> skipped;
  std::vector<PathFailure> failed;
  std::vector<std::string> detached;
  std::vector<std::string> kept_sparse;
  std::vector<PathReason> kept_removed;
  bool empty() const {
    return skipped.empty() && failed.empty() && detached.empty() && kept_sparse.empty() && kept_removed.empty();
  }
  bool operator==(const SubmoduleUpdateReport&) const = default;
};

// Appends each list of `from` to the same list of `into`, in order.
void merge_path_list_record(SubmoduleUpdateReport& into, const SubmoduleUpdateReport& from);

// `report` of a nested pass with every path put below `prefix` ("prefix/path",
// '\' read as '/').
SubmoduleUpdateReport prefix_report_paths(SubmoduleUpdateReport report, std::string_view prefix);

}  // namespace tw2::git
