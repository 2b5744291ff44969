#pragma once
// What commits, history listings, pick steps and synchronisations need of
// merging below the commit: the current anchor with
// its branch, the dirty-tracking carry a finished merge leaves for the next
// commit, the in-progress merge a cherry-pick or revert leaves behind, and
// the merge a diverged synchronisation asks for.
//
// Commit-side calls live in merge_carry.cpp, in-progress merges in
// in_progress_merge.cpp.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/mutable_store/mutable_storage.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/service_client/revision_service_client.hpp"
#include "vossel/state/state.hpp"

namespace vossel::merge {

using state::Hash32;
using service_client::BranchId;

template <class T>
using MergeResult = std::expected<T, error_set::MergeError>;

// The working copy's current anchor: the revision it is on and its branch.
struct CurrentAnchor {
  Hash32 revision{};
  BranchId branch{};
};

// Reads "anchor-current" and "anchor-current-branch" of the repository's
// instance (repository::poll_load_current_anchor); without the branch
// record, reads both from the legacy anchor file in the engine folder and
// fails when that cannot be read either. Store failures are returned.
asio::awaitable<MergeResult<CurrentAnchor>> poll_load_current_anchor(const repository::Repository& repository);

// Writes both records (a commit or a synchronisation moves the anchor).
asio::awaitable<MergeResult<void>> store_current_anchor_with_branch(const repository::Repository& repository,
                                                                    const CurrentAnchor& anchor);

// --- The dirty-tracking carry of a merge ------------------------------------
//
// Saved by the merge start before the merge writes anything; read back and
// cleared by the commit (which marks the paths dirty again when the carry's
// parents are the commit's) and by the abort. One carry per repository store:
// the value under `merge_carry_key()` is the address of an "MDTB" blob
// (merge_carry.cpp gives its layout).

struct MergeCarry {
  Hash32 first_parent{};   // the current state when the merge started
  Hash32 second_parent{};  // the source branch's head (zero: unreadable)
  std::vector<std::string> dirty_paths;  // repository-relative, '/'-separated
};

inline constexpr std::uint32_t kMergeCarryMagic = 0x4254444D;  // "MDTB"
inline constexpr std::uint32_t kMergeCarryVersion = 1;
inline constexpr std::size_t kMergeCarryHeadSize = 80;

// BLAKE3 of "kvt" "merge-dirty-tracking".
mutable_store::Key32 merge_carry_key();

// The blob of `carry`: 80 bytes of head, then per path its u32 length and bytes.
std::vector<std::uint8_t> encode_merge_carry(const MergeCarry& carry);
// None for a blob under 80 bytes, another magic or version, an entry cut
// short or a path that is not UTF-8; a path that is not repository-relative
// is dropped alone.
std::optional<MergeCarry> decode_merge_carry(std::span<const std::uint8_t> blob);

// The carry, or none; never fails: an unreadable key or blob, a missing or
// zero value and a blob that does not decode all give none (only an
// unreadable blob is logged: "Merge dirty-tracking blob {} not readable,
// ignoring").
asio::awaitable<std::optional<MergeCarry>> load_merge_carry(const repository::Repository& repository);

// Writes `carry`'s blob ("Failed to write merge dirty-tracking blob"), then
// its address under the key ("Failed to store merge dirty-tracking key").
// A handle without write token: "Write token required to store merge carry".
// A failure leaves the key's previous value.
asio::awaitable<MergeResult<void>> store_merge_carry(const repository::Repository& repository,
                                                     const MergeCarry& carry);

// Writes 32 zero bytes under the key. A handle without write token: "Write
// token required to delete merge carry"; a failed write is "Failed to clear
// merge dirty-tracking key".
asio::awaitable<MergeResult<void>> clear_merge_carry(const repository::Repository& repository);

// --- In-progress merges of cherry-picks and reverts -------------------------

enum class MergeType : std::uint8_t { Merge = 1, CherryPick = 2, Revert = 3 };

// The side a resolution takes: 0 mine, else the merge type's own value.
enum class MergeSide : std::uint8_t { Mine = 0, MergeTheirs = 1, CherryPickTheirs = 2, RevertTheirs = 3 };

struct InProgressMerge {
  MergeType type = MergeType::Merge;
  CurrentAnchor anchor;
  state::SharedState staged;
};

// Loads the current anchor ("loading current anchor") and the staged state
// ("deserializing staged state"); "No merge is in progress" when the staged
// state records none, "Invalid merge type" when it records another type.
asio::awaitable<MergeResult<InProgressMerge>> load_in_progress_merge(const repository::Repository& repository,
                                                                     MergeType expected);

// --- Settling conflicts by hand, and taking resolutions back ---------------

// `text` (absolute, or relative to the working tree) relative to the working
// tree, '/'-separated ("" for the tree itself); none for a path outside the
// tree, one with "..", one naming the engine folder, or one that leaves the
// tree through a symbolic link on its way.
std::optional<std::string> contain_working_tree_path(const repository::Repository& repository,
                                                     const std::string& text);

// Sends event 132 (a path the call ignores) with `text`.
void emit_ignored_path(const std::string& text);

// The events of both, per merge type (merge / cherry-pick / revert): a path
// resolved 42 / 53 / 59, a resolution finished 43 / 54 / 60, a path
// returned to conflict 31 / 51 / 62, an unresolve finished 32 / 52 / 63.
struct MergePathEventData {
  std::string path;  // in the state that holds the node
};
struct MergeResolutionStoredEventData {
  std::array<std::uint8_t, 16> repository{};
  Hash32 staged{};  // the staged state stored by the call
};
std::uint32_t resolved_path_event_kind(MergeType type);
std::uint32_t resolve_finished_event_kind(MergeType type);
std::uint32_t unresolved_path_event_kind(MergeType type);
std::uint32_t unresolve_finished_event_kind(MergeType type);

// Returns the resolved conflicts at `paths` (absolute, or relative to the
// working tree) to the conflicted state, in the staged state only: the
// resolution, mine and theirs bits are cleared; a node already in conflict
// keeps its flags. A directory stands only for itself. The staged state and
// anchor are stored again also when no path changed (an empty list too).
// Skipped, each with event 132: a path outside the working tree ("Ignoring
// invalid path: {}"), a path the staged state lacks or the root ("Ignoring
// invalid path, does not exist in staged state: {}"), "Ignoring invalid
// path, node is not a staged merge: {}", "Ignoring invalid path, node is not
// a staged merge conflict: {}". Errors: those of load_in_progress_merge, "No
// conflict to unresolve" when the staged state records no conflict,
// "Conflict resolution inside linked repositories is not yet supported" for
// a path inside a linked repository (also after other paths were handled),
// "repository context has no working-tree path", contexts "deserializing
// block", "serializing staged state", "storing staged anchor". A failure
// leaves the staged anchor as it was.
asio::awaitable<MergeResult<void>> unresolve_merge_conflicts(const repository::Repository& repository,
                                                             const std::vector<std::string>& paths, MergeType type);

// --- The merge of a diverged synchronisation --------------------------------

struct SyncMergeRequest {
  state::SharedState current;  // the working copy's current state
  Hash32 current_revision{};
  Hash32 target_revision{};
  BranchId branch{};
};

// Merges the target into the working copy and writes the merge's records
// (the merge start's synchronisation variant, vossel/merge_start/merge_start.hpp);
// synchronisations take it as a parameter so tests can record the call.
// Returns the merged state's id: the staged merge, or the commit of a clean one.
using SyncMerge = std::function<asio::awaitable<MergeResult<Hash32>>(const repository::Repository&,
                                                                     const SyncMergeRequest&)>;

}  // namespace vossel::merge
