#pragma once
// What a working-copy synchronisation is asked to do, and the argument record
// of the branch switch, which hands its chosen revision to a synchronisation.
// Plain values; nothing is locked or read here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vossel::sync {

using Hash32 = std::array<std::uint8_t, 32>;

struct SyncRequest {
  // A non-empty list restricts the sync to a dependency set.
  std::vector<std::string> root_files;
  std::vector<std::string> dependency_tags;
  // A revision specifier; none: the branch's local or remote latest.
  std::optional<std::string> revision;
  // The path of a view file whose text becomes the working copy's view.
  std::optional<std::string> view;
  std::uint32_t dependency_depth_limit = 0;
  // Passed on unchanged to the realization (the sync and switch calls set 2).
  std::uint16_t realization_mode = 2;
  // Local changes travel with the working copy to the target.
  bool forward_changes = false;
  // Local changes are discarded instead of kept.
  bool reset = false;
  // Passed on unchanged to the realization (the sync and switch calls clear it).
  bool realization_flag = false;
  bool dependency_recursive = false;

  bool restricted_to_dependency_set() const { return !root_files.empty(); }
};

// The argument record of the engine's branch switch call.
struct VosselBranchSwitchArgs {
  std::optional<std::string> branch;  // absent or empty allowed
  std::optional<std::string> revision;
  std::uint8_t reset = 0;
  std::uint8_t bare = 0;  // the switch's own option
};

// "VosselBranchSwitchArgs { branch: \"..\", revision: \"..\", reset: 0, bare: 0 }";
// absent texts print as empty ones, bytes that are not UTF-8 as U+FFFD.
std::string debug_form(const VosselBranchSwitchArgs& args);

// The request the branch switch hands to the sync once it has chosen
// `revision`: the revision as 64 lowercase hex digits, nothing restricted,
// no view; local changes travel along when the call is forced.
SyncRequest branch_switch_sync_request(const Hash32& revision, const VosselBranchSwitchArgs& args, bool force);

}  // namespace vossel::sync
