#pragma once
// The revision area of the engine's public interface: commits, history,
// diff, information and sync. Every operation has the shape of call.hpp.
//
//   commit, commit_with_metadata, sync   write calls: the repository's write
//                                        token is held for the whole call
//   history, diff, info                  read-only calls: no token
//
// Events: commit 161 (the revision stored as its branch's latest) among the
// commit engine's events; history 166 once, then 167 per revision; diff 164
// per differing path; sync 178, 181, 12 and the realization's 179 and 180;
// info 162 (the revision), 3 per metadata entry and, with `delta`, 163 per
// changed file (the engine's records). A sync of a repository whose remote
// is reached (branch.hpp) takes the server's latest and reads the content
// its store lacks through the server.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossel/client/call.hpp"
#include "vossel/client/globals.hpp"

namespace vossel::client::revision {

struct VosselRevisionCommitArgs {
  std::string message{};
  std::string link{};  // empty: no link committed alone
  std::vector<std::string> link_paths{};
  std::vector<std::string> link_messages{};  // one per element of link_paths
  std::string layer{};  // empty: no layer committed alone
  std::vector<std::string> layer_paths{};
  std::vector<std::string> layer_messages{};

  std::string debug() const;
};

// How a metadata value text is read.
enum class VosselMetadataFormat : std::uint32_t {
  Address = 1,  // 64 hex digits, optionally "-" and 32 more
  Boolean = 2,  // "1" or "true" (any case) is true, anything else false
  Context = 3,  // 32 hex digits
  Hash = 4,     // 64 hex digits
  Numeric = 5,  // unsigned decimal, optional "+"; stored as unsigned 64-bit
  String = 6,   // the text byte for byte
  Binary = 255  // refused by the commit
};

struct VosselRevisionCommitWithMetadataArgs {
  std::string message{};
  // Parallel: entry i is (keys[i], values[i], formats[i]). `values` or
  // `formats` shorter than `keys` is refused with status 3 before anything
  // is committed; elements beyond `keys` are not used.
  std::vector<std::string> keys{};
  std::vector<std::string> values{};
  std::vector<std::uint32_t> formats{};  // VosselMetadataFormat values

  std::string debug() const;
};

struct VosselRevisionHistoryArgs {
  std::optional<std::string> revision{};  // a revision specifier
  std::optional<std::string> branch{};
  std::uint64_t date = 0;    // oldest "timestamp" (ms) listed; 0: no bound
  std::uint32_t length = 0;  // 0: 100
  std::uint8_t only_branch = 0;

  std::string debug() const;
};

struct VosselRevisionDiffArgs {
  std::string revision_source{};
  std::string revision_target{};  // empty: the working copy's current revision
  std::vector<std::string> paths{};  // empty: the whole tree

  std::string debug() const;
};

struct VosselRevisionInfoArgs {
  std::string revision{};
  std::uint8_t delta = 0;
  std::uint8_t metadata = 0;

  std::string debug() const;
};

struct VosselRevisionSyncArgs {
  std::optional<std::string> revision{};  // none or empty: the sync picks the target
  std::uint8_t forward_changes = 0;
  std::uint8_t reset = 0;
  std::vector<std::string> root_files{};
  std::vector<std::string> dependency_tags{};
  std::uint8_t dependency_recursive = 0;
  std::uint32_t dependency_depth_limit = 0;
  std::string view{};  // empty: keep the current view

  std::string debug() const;
};

// The conflict operations of a cherry-pick or revert in progress: the
// working-copy paths to act on (absolute, or relative to the call's working
// directory). For mine, theirs and resolve an empty list means the whole
// working copy; unresolve touches only the listed paths. Each acts only on a
// merge of its own kind: another kind in progress fails with "Invalid merge
// type", none with "No merge is in progress".
struct VosselRevisionPickPathsArgs {
  std::vector<std::string> paths{};
  std::string debug() const;
};
struct VosselRevisionPickAbortArgs {
  std::string debug() const;
};
using VosselRevisionCherryPickResolveMineArgs = VosselRevisionPickPathsArgs;
using VosselRevisionCherryPickResolveTheirsArgs = VosselRevisionPickPathsArgs;
using VosselRevisionCherryPickResolveArgs = VosselRevisionPickPathsArgs;
using VosselRevisionCherryPickUnresolveArgs = VosselRevisionPickPathsArgs;
using VosselRevisionCherryPickAbortArgs = VosselRevisionPickAbortArgs;
using VosselRevisionRevertResolveMineArgs = VosselRevisionPickPathsArgs;
using VosselRevisionRevertResolveTheirsArgs = VosselRevisionPickPathsArgs;
using VosselRevisionRevertResolveArgs = VosselRevisionPickPathsArgs;
using VosselRevisionRevertUnresolveArgs = VosselRevisionPickPathsArgs;
using VosselRevisionRevertAbortArgs = VosselRevisionPickAbortArgs;

// Both commits record `globals.identity` as the committer; without one, the
// identity the repository's open settles (its configuration's, else the
// remote's sign-in).
VosselCall commit(VosselGlobals globals, VosselRevisionCommitArgs args, std::optional<VosselEventCallback> callback);
// Entered in process without call delegation.
VosselCall commit_with_metadata(VosselGlobals globals, VosselRevisionCommitWithMetadataArgs args,
                                std::optional<VosselEventCallback> callback);
VosselCall history(VosselGlobals globals, VosselRevisionHistoryArgs args, std::optional<VosselEventCallback> callback);
// A revision the local store lacks is read from the server (as a sync reads
// its target) unless `globals.local` or `globals.offline`.
VosselCall diff(VosselGlobals globals, VosselRevisionDiffArgs args, std::optional<VosselEventCallback> callback);
// An empty `revision` describes the working copy's current revision.
VosselCall info(VosselGlobals globals, VosselRevisionInfoArgs args, std::optional<VosselEventCallback> callback);
VosselCall sync(VosselGlobals globals, VosselRevisionSyncArgs args, std::optional<VosselEventCallback> callback);

// Write calls. resolve_mine / resolve_theirs take a side for the listed
// conflicted paths (a failure under "resolving cherry-pick with mine" and
// the like); resolve marks paths resolved with the working copy's content
// (events 53 and 54, or 59 and 60) and refuses the call while a file still
// holds conflict markers; unresolve returns resolved paths to the conflicted
// state (events 51 and 52, or 62 and 63); abort writes
// the state from before the pick back into the working copy and discards
// the merge state (events 48 and 49 for a cherry-pick, 57 and 58 for a
// revert).
VosselCall cherry_pick_resolve_mine(VosselGlobals globals, VosselRevisionCherryPickResolveMineArgs args,
                                    std::optional<VosselEventCallback> callback);
VosselCall cherry_pick_resolve_theirs(VosselGlobals globals, VosselRevisionCherryPickResolveTheirsArgs args,
                                      std::optional<VosselEventCallback> callback);
VosselCall cherry_pick_resolve(VosselGlobals globals, VosselRevisionCherryPickResolveArgs args,
                               std::optional<VosselEventCallback> callback);
VosselCall cherry_pick_unresolve(VosselGlobals globals, VosselRevisionCherryPickUnresolveArgs args,
                                 std::optional<VosselEventCallback> callback);
VosselCall cherry_pick_abort(VosselGlobals globals, VosselRevisionCherryPickAbortArgs args,
                             std::optional<VosselEventCallback> callback);
VosselCall revert_resolve_mine(VosselGlobals globals, VosselRevisionRevertResolveMineArgs args,
                               std::optional<VosselEventCallback> callback);
VosselCall revert_resolve_theirs(VosselGlobals globals, VosselRevisionRevertResolveTheirsArgs args,
                                 std::optional<VosselEventCallback> callback);
VosselCall revert_resolve(VosselGlobals globals, VosselRevisionRevertResolveArgs args,
                          std::optional<VosselEventCallback> callback);
VosselCall revert_unresolve(VosselGlobals globals, VosselRevisionRevertUnresolveArgs args,
                            std::optional<VosselEventCallback> callback);
VosselCall revert_abort(VosselGlobals globals, VosselRevisionRevertAbortArgs args,
                        std::optional<VosselEventCallback> callback);

// The names the argument log line prints for a format code; "Unknown(7)"
// for a value outside the table.
std::string metadata_format_name(std::uint32_t format);

}  // namespace vossel::client::revision
