/*
 * Turns the cached repository state into a byte snapshot and back. Saving copies the slices into a
 * GitStateSnapshot, stamps it with the time and writes the fields one after another; loading reads
 * them in the same order. The encoder and decoder here must therefore change together, along with
 * the helpers in snapshot_codec. Damage met while reading is remembered by the reader and reported
 * once at the end.
 */
#include "tw2/git_service/snapshot.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "tw2/git_service/snapshot_codec.hpp"

namespace tw2::git_service {

// Each slice is read on its own, and one without a value stays empty in the snapshot.
GitStateSnapshot build_git_state_snapshot(const GitRepoState& state) {
  GitStateSnapshot s;
  s.history = state.history.read();
  s.timeline = state.timeline.read();
  s.changes = state.changes.read();
  s.branches = state.branches.read();
  s.tree = state.tree.read();
  s.repo_info = state.repo_info.read();
  s.pull_state = state.pull_state.read();
  s.sparse = state.sparse.read();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when made
  // unsigned; it is stored as 0 instead.
  s.saved_at = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  return s;
}

// The suffix keeps the two kinds apart for one project: id "p1" gives "p1-git.snap" or
// "p1-vossel.snap" in the vcs-cache folder. The folder is not created here.
std::filesystem::path snapshot_file_path(const std::filesystem::path& data_dir, std::string_view project_id,
                                         bool is_vossel) {
  return data_dir / "vcs-cache" / (std::string(project_id) + (is_vossel ? "-vossel.snap" : "-git.snap"));
}

std::expected<std::string, std::string> encode_git_state_snapshot(const GitStateSnapshot& s) {
  snapshot_codec::SnapshotWriter w;
  // The version goes first, so that a reader can turn down another layout before it interprets
  // anything else.
  w.u32(s.version);
  w.u64(s.saved_at);
  w.optional(s.history, [&](const auto& v) { snapshot_codec::put_timeline_commits(w, v); });
  w.optional(s.timeline, [&](const TimelineSnapshot& t) {
    snapshot_codec::put_timeline_commits(w, t.local_section);
    snapshot_codec::put_timeline_commits(w, t.remote_section);
    // The lane sets are an optional inside the optional timeline, so a timeline can be stored
    // without them.
    w.optional(t.lane_sets, [&](const LaneSets& l) { snapshot_codec::put_lanes(w, l); });
    snapshot_codec::put_timeline_commits(w, t.parent_lane);
  });
  w.optional(s.changes, [&](const ChangesState& c) { snapshot_codec::put_changes(w, c); });
  w.optional(s.branches, [&](const auto& list) { w.list(list, [&](const git::BranchInfo& b) { snapshot_codec::put_branch(w, b); }); });
  w.optional(s.tree, [&](const ArenaTree& t) { snapshot_codec::put_tree(w, t); });
  w.optional(s.repo_info, [&](const RepoInfo& r) { snapshot_codec::put_repo_info(w, r); });
  w.optional(s.pull_state, [&](const PullStateInfo& p) { snapshot_codec::put_pull_state(w, p); });
  w.optional(s.sparse, [&](const SparseSettings& sp) { snapshot_codec::put_sparse(w, sp); });
  // Checked once after all slices are written. One bad path discards the whole snapshot, so no
  // partly usable file is returned.
  if (w.bad_path) return std::unexpected("serialization error: path contains invalid UTF-8 characters");
  const std::vector<std::uint8_t> bytes = w.out.take();
  // The string carries raw bytes, not text; use its size and do not treat it as ending at a zero
  // byte.
  return std::string(bytes.begin(), bytes.end());
}

std::expected<std::string, std::string> serialize_git_state_snapshot(const GitRepoState& state) {
  return encode_git_state_snapshot(build_git_state_snapshot(state));
}

// Gives either a complete snapshot or an error, never a partly filled one. A change to the stored
// layout needs a new kGitSnapshotVersion, or older bytes would be read with the wrong meaning.
std::expected<GitStateSnapshot, SnapshotReadError> decode_git_state_snapshot(std::span<const std::uint8_t> bytes) {
  snapshot_codec::SnapshotReader r(bytes);
  GitStateSnapshot s;
  s.version = r.u32();
  // The version is compared only if it could be read; input too short for it falls through to the
  // reader's own error below.
  if (r.ok() && s.version != kGitSnapshotVersion) return std::unexpected(SnapshotReadError::WrongVersion);
  s.saved_at = r.u64();
  s.history = r.optional<std::vector<git::TimelineCommit>>([&] { return snapshot_codec::get_timeline_commits(r); });
  s.timeline = r.optional<TimelineSnapshot>([&] {
    TimelineSnapshot t;
    t.local_section = snapshot_codec::get_timeline_commits(r);
    t.remote_section = snapshot_codec::get_timeline_commits(r);
    t.lane_sets = r.optional<LaneSets>([&] { return snapshot_codec::get_lanes(r); });
    t.parent_lane = snapshot_codec::get_timeline_commits(r);
    return t;
  });
  s.changes = r.optional<ChangesState>([&] { return snapshot_codec::get_changes(r); });
  s.branches = r.optional<std::vector<git::BranchInfo>>(
      [&] { return r.list<git::BranchInfo>([&] { return snapshot_codec::get_branch(r); }); });
  s.tree = r.optional<ArenaTree>([&] { return snapshot_codec::get_tree(r); });
  s.repo_info = r.optional<RepoInfo>([&] { return snapshot_codec::get_repo_info(r); });
  s.pull_state = r.optional<PullStateInfo>([&] { return snapshot_codec::get_pull_state(r); });
  s.sparse = r.optional<SparseSettings>([&] { return snapshot_codec::get_sparse(r); });
  // The reads above go on after a failure, so nothing in s may be used before this test.
  if (!r.ok()) return std::unexpected(*r.error);
  // Bytes left over mean that the input does not match this layout, even though every field could
  // be read.
  if (!r.at_end()) return std::unexpected(SnapshotReadError::TrailingBytes);
  return s;
}

}  // namespace tw2::git_service
