#pragma once
// The checkout state of a set of submodules: commit and branch checked out,
// how that commit relates to the one the superproject records (counted), and
// whether the submodule is sparse. One record per path; never fails (problems
// of one submodule are logged and leave its record partly filled).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

enum class SubmoduleRelation : std::uint8_t { Same = 0, Ahead = 1, Behind = 2, Diverged = 3, Unknown = 4 };
// "same", "ahead", "behind", "diverged", "unknown".
std::string_view submodule_relation_text(SubmoduleRelation relation);
// The inverse; nothing for any other text.
std::optional<SubmoduleRelation> parse_submodule_relation(std::string_view text);

struct SubmoduleStatusFlags {
  bool new_commits = false;
  bool modified = false;
  bool untracked = false;
};

struct SubmoduleInfoRequest {
  std::string path;
  std::optional<std::string> recorded;
  bool added_or_removed = false;
  std::optional<SubmoduleStatusFlags> status;
};

struct SubmoduleInfo {
  std::optional<std::string> recorded;
  std::optional<std::string> head;
  SubmoduleRelation relation = SubmoduleRelation::Unknown;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::optional<std::string> branch;
  bool detached = false;
  bool initialized = false;
  bool sparse = false;
  bool new_commits = false;
  bool modified = false;
  bool untracked = false;
  bool added_or_removed = false;
  bool operator==(const SubmoduleInfo&) const = default;
};

// Keys compare component by component ("a/b" and "a//b/" are one key).
struct ComponentPathLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using SubmoduleInfoMap = std::map<std::string, SubmoduleInfo, ComponentPathLess>;

// Up to 4 submodules read at once. HEAD and its branch come from the
// submodule's files when they tell them plainly, else from
// `rev-parse HEAD --symbolic-full-name HEAD`; then the sparse setting and,
// when HEAD differs from the recorded commit, the ahead/behind counts.
SubmoduleInfoMap read_submodule_info(const GitRunnerHandles& handles, const std::filesystem::path& work_tree,
                                     std::span<const SubmoduleInfoRequest> requests);

// One submodule's record (the card reads one with the same steps).
SubmoduleInfo read_one_submodule_info(const GitRunnerHandles& handles, const std::filesystem::path& work_tree,
                                      const SubmoduleInfoRequest& request);

// The record as far as the submodule's own files tell it, without starting
// git (for trees with many submodules): `recorded` copied, `initialized`,
// `sparse`, and from its HEAD file `branch`, or `head` with `detached`; relation
// "unknown", counts and status flags unset. A HEAD that cannot be read is
// logged ("submodule info: could not read the HEAD file"). Never fails.
SubmoduleInfo read_submodule_status_from_files(const std::filesystem::path& root, std::string_view path,
                                               const std::optional<std::string>& recorded);

}  // namespace tw2::git
