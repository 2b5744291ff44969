#pragma once
// The working copy's current branch as the state keeps it: its name and
// identifier, the revision numbers and how it relates to the server.

#include <cstdint>
#include <string>

#include "tw2/vossel_service/status_record.hpp"

namespace tw2::vossel_service {

struct VosselBranchInfo {
  std::string name;
  std::string id;  // 32 hex digits
  std::uint64_t local_revision_number = 0;
  std::uint64_t remote_revision_number = 0;
  VosselDivergence divergence = VosselDivergence::NoRemote;
  std::uint32_t divergence_count = 0;  // kept for RemoteAhead and LocalAhead only
  bool merge_in_progress = false;
  bool has_local_head_elsewhere = false;
  bool operator==(const VosselBranchInfo&) const = default;
};

// The record of a working-copy status (the changes load builds it).
VosselBranchInfo branch_info_from_status(const VosselStatus& status);

}  // namespace tw2::vossel_service
