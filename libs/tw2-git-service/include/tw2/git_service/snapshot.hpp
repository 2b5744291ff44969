#pragma once
// The Git payload of a project's snapshot file: every slice of a repository's
// state, encoded field by field (integers little-endian, texts and lists with
// an 8-byte length, optionals and bools as one 0/1 byte, enumerations as a
// 4-byte variant number), and the reader of that encoding.
//
// The file itself is written by the command layer's one snapshot writer
// (temp file, sync, rename); this header only turns a state into bytes and
// back. Building copies each slice under its own read lock, one after the
// other. Pure otherwise; thread-safe.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git_service/repo_state.hpp"
#include "tw2/git_service/snapshot_codec.hpp"

namespace tw2::git_service {

inline constexpr std::uint32_t kGitSnapshotVersion = 23;

struct GitStateSnapshot {
  std::uint32_t version = kGitSnapshotVersion;
  std::uint64_t saved_at = 0;  // whole seconds since the Unix epoch
  std::optional<std::vector<git::TimelineCommit>> history;
  std::optional<TimelineSnapshot> timeline;
  std::optional<ChangesState> changes;  // only its first six fields are stored
  std::optional<std::vector<git::BranchInfo>> branches;
  std::optional<ArenaTree> tree;
  std::optional<RepoInfo> repo_info;
  std::optional<PullStateInfo> pull_state;
  std::optional<SparseSettings> sparse;
};

// Copies every slice (absent when not loaded) and stamps version and time.
GitStateSnapshot build_git_state_snapshot(const GitRepoState& state);

// "<data folder>/vcs-cache/<project id>-git.snap" ("-vossel.snap" for Vossel).
std::filesystem::path snapshot_file_path(const std::filesystem::path& data_dir, std::string_view project_id,
                                         bool is_vossel);

// The encoded snapshot. Errors: "serialization error: path contains invalid
// UTF-8 characters" for a tree path or absolute path that is not UTF-8.
std::expected<std::string, std::string> encode_git_state_snapshot(const GitStateSnapshot& snapshot);

// build_git_state_snapshot then encode_git_state_snapshot: the bytes the
// command layer's snapshot writer stores.
std::expected<std::string, std::string> serialize_git_state_snapshot(const GitRepoState& state);


// Reads an encoded snapshot back, checking every length, tag, variant, text
// and node id before use; a count never reserves more than 1 MiB of elements
// ahead of the data. Trees read back have no parent links and no folded
// index; the unstored fields of the changes start empty.
std::expected<GitStateSnapshot, SnapshotReadError> decode_git_state_snapshot(std::span<const std::uint8_t> bytes);

}  // namespace tw2::git_service
