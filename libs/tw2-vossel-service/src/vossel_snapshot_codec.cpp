/*
 * Turns the snapshot record into bytes and back. Both directions walk the same fields in the same
 * order, so a change on one side needs its twin on the other, and a new version number to keep
 * older files from being misread. The version goes first and is checked before the rest. A bad
 * path while writing, or damage in the fields while reading, is looked at once after the last
 * field rather than at each step.
 */
#include "tw2/git_service/snapshot_codec.hpp"
#include "tw2/vossel_service/vossel_snapshot.hpp"

// The encoding of the snapshot record, apart from its file so that the
// decoder can be fuzzed alone.

namespace tw2::vossel_service {
namespace {

namespace codec = git_service::snapshot_codec;
using git_service::SnapshotReadError;

void put_current_branch(codec::SnapshotWriter& w, const VosselBranchInfo& b) {
  w.text(b.name);
  w.text(b.id);
  w.u64(b.local_revision_number);
  w.u64(b.remote_revision_number);
  w.variant(b.divergence);
  // The count is written just for the two divergences that have one, and get_current_branch makes
  // the same test. RemoteAhead with 3 writes a 3 here, while InSync goes straight on to the merge
  // flag.
  if (b.divergence == VosselDivergence::RemoteAhead || b.divergence == VosselDivergence::LocalAhead)
    w.u32(b.divergence_count);
  w.flag(b.merge_in_progress);
  w.flag(b.has_local_head_elsewhere);
}

VosselBranchInfo get_current_branch(codec::SnapshotReader& r) {
  VosselBranchInfo b;
  b.name = r.text();
  b.id = r.text();
  b.local_revision_number = r.u64();
  b.remote_revision_number = r.u64();
  // Has to be read before the count, because its value decides whether a count follows in the
  // bytes.
  b.divergence = r.variant<VosselDivergence>(5);
  if (b.divergence == VosselDivergence::RemoteAhead || b.divergence == VosselDivergence::LocalAhead)
    b.divergence_count = r.u32();
  b.merge_in_progress = r.flag();
  b.has_local_head_elsewhere = r.flag();
  return b;
}

}  // namespace

std::expected<std::string, std::string> encode_vossel_state_snapshot(const VosselStateSnapshot& s) {
  codec::SnapshotWriter w;
  w.u32(s.version);
  w.optional(s.tree, [&](const ArenaTree& t) { codec::put_tree(w, t); });
  w.optional(s.changes, [&](const ChangesState& c) { codec::put_changes(w, c); });
  w.optional(s.current_branch, [&](const VosselBranchInfo& b) { put_current_branch(w, b); });
  w.optional(s.history, [&](const auto& list) { codec::put_timeline_commits(w, list); });
  w.optional(s.pull_state, [&](const PullStateInfo& p) { codec::put_pull_state(w, p); });
  // Two levels of optional: the outer one says whether the slice had a value, the inner one
  // whether that value holds lane sets. Folding them together would bring back "loaded, but none"
  // as "not loaded".
  w.optional(s.lane_sets, [&](const std::optional<LaneSets>& lanes) {
    w.optional(lanes, [&](const LaneSets& l) { codec::put_lanes(w, l); });
  });
  w.optional(s.branches, [&](const auto& list) { w.list(list, [&](const git::BranchInfo& b) { codec::put_branch(w, b); }); });
  w.list(s.remote_heads, [&](const auto& kv) {
    w.text(kv.first);
    w.text(kv.second);
  });
  // Tested after the whole record is written. The bytes are then dropped, so save_vossel_snapshot
  // returns before it touches an existing file.
  if (w.bad_path) return std::unexpected("path contains invalid UTF-8 characters");
  const std::vector<std::uint8_t> bytes = w.out.take();
  return std::string(bytes.begin(), bytes.end());
}

std::expected<VosselStateSnapshot, std::string> decode_vossel_state_snapshot(std::span<const std::uint8_t> bytes) {
  codec::SnapshotReader r(bytes);
  auto damaged = [](SnapshotReadError e) {
    return std::unexpected("vossel snapshot deserialize: " + std::string(git_service::snapshot_read_error_text(e)));
  };
  VosselStateSnapshot s;
  s.version = r.u32();
  // Input too short to hold a version is reported as damage, not as a version mismatch.
  if (!r.ok()) return damaged(*r.error);
  // Another version may lay out its fields otherwise: nothing after the
  // version is read.
  if (s.version != kVosselSnapshotVersion)
    return std::unexpected("vossel snapshot version mismatch: got " + std::to_string(s.version) + ", expected " +
                           std::to_string(kVosselSnapshotVersion));
  s.tree = r.optional<ArenaTree>([&] { return codec::get_tree(r); });
  s.changes = r.optional<ChangesState>([&] { return codec::get_changes(r); });
  s.current_branch = r.optional<VosselBranchInfo>([&] { return get_current_branch(r); });
  s.history = r.optional<std::vector<git::TimelineCommit>>([&] { return codec::get_timeline_commits(r); });
  s.pull_state = r.optional<PullStateInfo>([&] { return codec::get_pull_state(r); });
  s.lane_sets = r.optional<std::optional<LaneSets>>([&] { return r.optional<LaneSets>([&] { return codec::get_lanes(r); }); });
  s.branches = r.optional<std::vector<git::BranchInfo>>(
      [&] { return r.list<git::BranchInfo>([&] { return codec::get_branch(r); }); });
  // Of two pairs with the same key the later one wins: "main" with "a" and then "main" with "b"
  // leaves "b". Empty or absent ids pass through here and are dropped by replace_remote_heads.
  for (auto& [key, id] : r.list<std::pair<std::string, std::string>>([&] {
         std::string key = r.text();
         return std::pair{std::move(key), r.text()};
       }))
    s.remote_heads.insert_or_assign(std::move(key), std::move(id));
  if (!r.ok()) return damaged(*r.error);
  // Bytes left over mean that the layout was not the expected one, so the record is refused even
  // though its fields could be read.
  if (!r.at_end()) return damaged(SnapshotReadError::TrailingBytes);
  return s;
}

}  // namespace tw2::vossel_service
