#pragma once
// The working-copy status of a Vossel project: the branch and revisions the
// working copy stands on, how it relates to the server's line, whether a
// merge is in progress, and one entry per changed path. The back end's status
// operation fills it; the loads, actions and disk-move detection read it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/tree_records.hpp"

namespace tw2::vossel_service {

// The status of one path as the engine reports it; the byte values are kept
// (they travel to the front end and into snapshots). Apart from Git's status
// kinds: the two back ends report different things under similar names.
enum class VosselFileStatus : std::uint8_t {
  Unchanged = 0,
  Modified = 1,
  Added = 2,  // new and staged
  Deleted = 3,
  Renamed = 4,
  Copied = 5,
  Untracked = 6,  // new and not staged
  Ignored = 7,
  Conflicted = 8,
};

// "unchanged", "modified", ..., "conflicted".
std::string_view vossel_file_status_text(VosselFileStatus status);

// File 0, Directory 1, Submodule 2, Symlink 3: the changes tree's kinds.
using VosselNodeKind = git::TreeNodeKind;

struct VosselStatusEntry {
  std::string path;  // relative to the working-copy root, "/"-separated
  std::optional<std::string> old_path;  // of a renamed or copied entry
  bool staged = false;
  // Carried unchanged from the engine's file event; the back end sets the
  // third on the deleted entries it adds below a deleted folder.
  std::array<bool, 3> further_flags{};
  VosselNodeKind kind = VosselNodeKind::File;
  VosselFileStatus status = VosselFileStatus::Unchanged;
  bool operator==(const VosselStatusEntry&) const = default;
};

// How the working copy's line relates to the server's; the numbers are kept.
enum class VosselDivergence : std::uint32_t {
  InSync = 0,       // a remote exists and neither side is ahead
  RemoteAhead = 1,  // count: remote number minus local number
  LocalAhead = 2,   // count: local number minus remote number
  Diverged = 3,     // both sides are ahead
  NoRemote = 4,
};

struct VosselStatus {
  std::string branch_name;
  std::string branch_id;         // 32 hex digits
  std::string revision;          // 64 hex digits each; all "0" means absent
  std::string revision_local;
  std::string revision_staged;
  std::string revision_merged;
  std::vector<VosselStatusEntry> entries;
  VosselDivergence divergence = VosselDivergence::NoRemote;
  std::uint32_t divergence_count = 0;  // meaningful for RemoteAhead and LocalAhead only
  std::uint64_t local_revision_number = 0;
  std::uint64_t remote_revision_number = 0;
  // The branch has a local head the working copy does not stand on.
  bool has_local_head_elsewhere = false;
  // A merge is in progress: staged and merged revisions both present.
  bool merge_in_progress = false;
  bool operator==(const VosselStatus&) const = default;
};

// The fields of the engine's status revision event that the record is built
// from, as the engine gives them.
struct VosselStatusRevisionEvent {
  std::string branch_name;
  std::array<std::uint8_t, 16> branch{};
  std::array<std::uint8_t, 32> revision{};
  std::array<std::uint8_t, 32> revision_local{};
  std::array<std::uint8_t, 32> revision_staged{};
  std::array<std::uint8_t, 32> revision_merged{};
  bool is_local_ahead = false;
  bool is_remote_ahead = false;
  bool remote_available = false;
  std::uint64_t revision_number = 0;
  std::uint64_t revision_local_number = 0;
  std::uint64_t revision_remote_number = 0;
};

// True for an empty identifier or one made only of "0": "no revision".
bool is_absent_id(std::string_view id);

// The status of a revision event and its entries. The divergence count keeps
// the low 32 bits of the difference, 0 when it would be negative.
VosselStatus vossel_status_from_event(const VosselStatusRevisionEvent& event, std::vector<VosselStatusEntry> entries);

}  // namespace tw2::vossel_service
