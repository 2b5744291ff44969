#pragma once
// The branch area of the engine's public interface. Shape of call.hpp.
//
//   archive     write call; event 13 when archived (event level 2 and more),
//               event 1 for a failure that does not end the call
//   info        read-only; event 19
//   merge_*     write calls; resolve, resolve_mine, resolve_theirs,
//               unresolve and abort act only on a branch merge in progress
//               ("Invalid merge type" for a cherry-pick or revert, "No merge
//               is in progress" without one). merge_start sends 29 per
//               conflicted path and commits a conflict-free merge unless
//               `no_commit`; resolve sends 42 per path and 43, and refuses
//               the whole call while a listed file holds conflict markers;
//               abort sends 17 and 18 and restores the working copy.
//   push        write call; needs the remote ("acquiring remote" when it
//               cannot be reached); events 65 to 75 and 232 report progress
//               (their payloads are the engine's), the outcome is the result
//   list        read-only; events 14, 15, 16 (storage::BranchListStartEvent,
//               storage::BranchListEntry, storage::BranchListPassEvent): the local store's branches
//               (then, with `archived`, the archived ones), or with
//               `globals.remote` the server's
//   create      write call; a new branch at the working copy's current
//               revision (refused before the first commit) in the local
//               store, whose parent is the working copy's branch; the working
//               copy is put on it without touching its files; its first push
//               makes it on the server. A taken name fails ("Branch {} already
//               exists, use switch instead") unless `globals.force`, which
//               archives the holder of the name (on the server too) first.
//               Events 11 and 13.
//   switch_branch  write call (span "vossel::branch::switch"); moves the
//               working copy onto the branch (a name, or its 32-digit id,
//               known locally or only on the server), at `revision` when
//               given, else the branch's latest; refused over a staged state
//               and where the switch would overwrite local edits unless
//               `reset`. Events 77, 78 and the synchronisation's (12, 178,
//               180, 181).
//   reset       write call; moves the branch (empty: the working copy's) to
//               one of its own revisions, bringing the working copy along
//               when it is on that branch; refused over a staged state
//               ("Unable to reset branch when there is a staged state") and
//               for a revision of another branch ("Given revision is not on
//               the same branch"). Event 76.
//
// Remotes: a repository without one fails push with "No remote
// configured". Calls carry the signed-in identity's token.
//
// Linked repositories: merge_start merges them as `link` and `ignore_links`
// select, merge_abort takes back one named `link` or all of them, info
// describes the branch of the linked repository at `link` (through nested
// links too), and a push takes the layers and the linked repositories whose
// revisions its line pins along.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossel/client/call.hpp"
#include "vossel/client/globals.hpp"

namespace vossel::client::branch {

inline constexpr std::uint32_t kErrorReportEventKind = 1;
inline constexpr std::uint32_t kBranchArchivedEventKind = 13;

// Event 1: a failure that does not end the call, with the code of its kind
// (101 not found, 102 exists, 3 bad arguments, 103 disconnected, ...; -1 for
// a kind without one).
struct VosselErrorReportEvent {
  std::int32_t code = -1;
  std::string message{};
};

inline constexpr std::uint32_t kBranchInfoEventKind = 19;

// Event 19.
struct VosselBranchInfoEvent {
  std::array<std::uint8_t, 16> branch{};
  std::string name{};  // the metadata's "name", else the id as 32 hex digits
  std::optional<std::string> category{};
  std::array<std::uint8_t, 32> local_revision{};   // zero: no local record
  std::array<std::uint8_t, 32> server_revision{};  // zero: the server was not asked
  std::array<std::uint8_t, 48> address{};          // zero: none
  std::optional<std::string> creator{};
  std::vector<std::array<std::uint8_t, 48>> stack{};  // the branch's stack: revision, parent branch
  std::vector<std::array<std::uint8_t, 48>> further{};
  std::uint8_t flag = 0;
};

struct VosselBranchArchiveArgs {
  std::string branch{};
  std::string layer{};  // one layer that archives the branch too; empty: none
  std::uint8_t include_layers = 0;
  std::string link{};  // one link whose repository archives it too; empty: none
  std::uint8_t include_links = 0;

  std::string debug() const;
};

struct VosselBranchInfoArgs {
  std::string branch{};
  std::string link{};  // empty: the repository itself

  std::string debug() const;
};

struct VosselBranchMergeStartArgs {
  std::string branch{};
  std::string message{};
  std::uint8_t no_commit = 0;
  std::string link{};
  std::uint8_t ignore_links = 0;
  std::vector<std::string> inherit_metadata{};
  std::vector<std::string> link_paths{};
  std::vector<std::string> link_messages{};

  std::string debug() const;
};

// The resolution records: the working-copy paths to act on.
struct VosselBranchMergePathsArgs {
  std::vector<std::string> paths{};

  std::string debug() const;
};
using VosselBranchMergeResolveMineArgs = VosselBranchMergePathsArgs;
using VosselBranchMergeResolveTheirsArgs = VosselBranchMergePathsArgs;
using VosselBranchMergeResolveArgs = VosselBranchMergePathsArgs;
using VosselBranchMergeUnresolveArgs = VosselBranchMergePathsArgs;

struct VosselBranchMergeAbortArgs {
  std::string link{};
  std::uint8_t ignore_links = 0;

  std::string debug() const;
};

struct VosselBranchListArgs {
  std::uint8_t archived = 0;

  std::string debug() const;
};

struct VosselBranchPushArgs {
  std::string branch{};  // empty: the working copy's branch
  std::uint8_t fast_forward_merge = 0;

  std::string debug() const;
};

struct VosselBranchCreateArgs {
  std::string branch{};
  std::string category{};
  std::string id{};  // 32 hex digits for the new branch's id; empty: a new one

  std::string debug() const;
};

struct VosselBranchSwitchArgs {
  std::string branch{};    // a name or a 32-digit id
  std::string revision{};  // a revision specifier on the branch; empty: its latest
  std::uint8_t reset = 0;  // 1: local edits are discarded instead of kept
  std::uint8_t bare = 0;   // 1: the working copy's files are left as they are

  std::string debug() const;
};

struct VosselBranchResetArgs {
  std::string revision{};  // a revision specifier
  std::string branch{};    // empty: the working copy's branch

  std::string debug() const;
};

VosselCall archive(VosselGlobals globals, VosselBranchArchiveArgs args, std::optional<VosselEventCallback> callback);
VosselCall info(VosselGlobals globals, VosselBranchInfoArgs args, std::optional<VosselEventCallback> callback);
VosselCall merge_start(VosselGlobals globals, VosselBranchMergeStartArgs args,
                       std::optional<VosselEventCallback> callback);
VosselCall merge_resolve_mine(VosselGlobals globals, VosselBranchMergeResolveMineArgs args,
                              std::optional<VosselEventCallback> callback);
VosselCall merge_resolve_theirs(VosselGlobals globals, VosselBranchMergeResolveTheirsArgs args,
                                std::optional<VosselEventCallback> callback);
VosselCall merge_resolve(VosselGlobals globals, VosselBranchMergeResolveArgs args,
                         std::optional<VosselEventCallback> callback);
VosselCall merge_unresolve(VosselGlobals globals, VosselBranchMergeUnresolveArgs args,
                           std::optional<VosselEventCallback> callback);
VosselCall merge_abort(VosselGlobals globals, VosselBranchMergeAbortArgs args,
                       std::optional<VosselEventCallback> callback);
VosselCall push(VosselGlobals globals, VosselBranchPushArgs args, std::optional<VosselEventCallback> callback);
VosselCall list(VosselGlobals globals, VosselBranchListArgs args, std::optional<VosselEventCallback> callback);
VosselCall create(VosselGlobals globals, VosselBranchCreateArgs args, std::optional<VosselEventCallback> callback);
// `switch` is a C++ keyword; the engine's span name is "vossel::branch::switch".
VosselCall switch_branch(VosselGlobals globals, VosselBranchSwitchArgs args,
                         std::optional<VosselEventCallback> callback);
VosselCall reset(VosselGlobals globals, VosselBranchResetArgs args, std::optional<VosselEventCallback> callback);

}  // namespace vossel::client::branch
