#pragma once
// The snapshot of a Vossel project's published state, so that an opened
// project shows its state at once: "<data folder>/vcs-cache/<id>-vossel.snap",
// written through the snapshot writer shared with Git projects (temporary
// file, sync, rename).
//
// Encoding: the shared records are encoded as the Git snapshot encodes them
// (snapshot_codec.hpp). Nine fields: version (u32, 20), tree, changes,
// current branch, history, pull state (each optional), lane sets (optional of
// optional), branches (optional list), remote heads (map of texts). A current
// branch is name, id (texts), local and remote revision numbers (u64), the
// divergence as a u32 variant (1 and 2 followed by a u32 count) and two flags:
// the merge flag, then the local-head flag.
//
// A damaged or truncated file is never trusted: every count is bounded by the
// bytes left, and any failure drops the whole snapshot.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tw2/vcs/project_id.hpp"
#include "tw2/vossel_service/vossel_state.hpp"

namespace tw2::vossel_service {

inline constexpr std::uint32_t kVosselSnapshotVersion = 20;

struct VosselStateSnapshot {
  std::uint32_t version = kVosselSnapshotVersion;
  std::optional<ArenaTree> tree;
  std::optional<ChangesState> changes;  // its first six fields are stored
  std::optional<VosselBranchInfo> current_branch;
  std::optional<std::vector<git::TimelineCommit>> history;
  std::optional<PullStateInfo> pull_state;
  std::optional<std::optional<LaneSets>> lane_sets;
  std::optional<std::vector<git::BranchInfo>> branches;
  std::map<std::string, std::string> remote_heads;
};

// Copies every slot (absent when not loaded) and the remote heads.
VosselStateSnapshot build_vossel_state_snapshot(const VosselState& state);

// Errors: "path contains invalid UTF-8 characters".
std::expected<std::string, std::string> encode_vossel_state_snapshot(const VosselStateSnapshot& snapshot);

// Errors: "vossel snapshot version mismatch: got {}, expected 20" (checked
// as soon as the version is read) and "vossel snapshot deserialize: {}".
std::expected<VosselStateSnapshot, std::string> decode_vossel_state_snapshot(std::span<const std::uint8_t> bytes);

// Fills the slots from the snapshot, replaces the remote heads (dropping
// empty and all-"0" ids) and sets `loading_from_cache`.
void apply_vossel_state_snapshot(VosselState& state, VosselStateSnapshot snapshot);

std::filesystem::path vossel_snapshot_path(const std::filesystem::path& data_dir, const vcs::ProjectId& project);

// Encodes the state and writes its file. Errors: "vossel snapshot mkdir: {}",
// "vossel snapshot serialize: {}", "vossel snapshot write: {}".
std::expected<void, std::string> save_vossel_snapshot(const VosselState& state, const std::filesystem::path& data_dir,
                                                      const vcs::ProjectId& project);

// Reads and decodes a snapshot file. Errors: "vossel snapshot read: {}" and
// those of decode_vossel_state_snapshot.
std::expected<VosselStateSnapshot, std::string> read_vossel_snapshot(const std::filesystem::path& file);

// read_vossel_snapshot, then apply it. A failure is logged as the warning
// "vossel: snapshot discarded" with the error and fills nothing; the caller
// then builds the state by loading. True when the state was filled.
bool restore_vossel_snapshot(VosselState& state, const std::filesystem::path& data_dir, const vcs::ProjectId& project);

}  // namespace tw2::vossel_service
