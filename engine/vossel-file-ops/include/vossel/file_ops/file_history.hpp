#pragma once
// Following one file through history: from the revision the history starts
// at, through the per-node links of the file metadata (the revision and node
// that hold each previous version), back to the revision that added it.
// Nothing is built or stored: each version found is one event of kind 83
// (FileHistoryEntryEvent), followed by the metadata entries of its revision
// and of its file version (metadata_events.hpp), newest first.
//
// The start: the given revision; else the head of the given branch, or of
// the current anchor's branch (the default branch of the repository's
// metadata when the working copy is on none). Of a branch's local and remote heads the one
// ahead is taken (history_start.hpp); a local-only call takes the local head,
// a remote-only call the remote one, even when the server could not be
// asked. A path absent from the start revision is searched for back along
// its parent line, then along its second parent line, `depth` revisions each.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "vossel/branch/repository_handle.hpp"
#include "vossel/error_set/error_sets.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/state/state.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_payloads.hpp"

namespace vossel::file_ops {

using error_set::FileHistoryError;

inline constexpr std::uint32_t kFileHistoryEntryEventKind = 83;
inline constexpr std::uint32_t kDefaultHistoryLength = 100;
inline constexpr std::uint32_t kDefaultHistoryDepth = 10;

// Change codes of history links (state::change_action): 0 kept (a
// modification), 1 added, 2 deleted, 3 moved, 4 copied.
inline constexpr std::uint16_t kChangeAdded = 1;
inline constexpr std::uint16_t kChangeMoved = 3;
// The code of an entry for a revision that holds the file but did not change
// it (the ancestor search's find without a change record).
inline constexpr std::uint16_t kChangeNotInRevision = 2;

using FileHistoryEntryEvent = storage::FileHistoryEntryEvent;

struct VosselFileHistoryArgs {
  std::string path{};      // absolute, or relative to the working tree
  std::string revision{};  // a revision specifier; empty: none
  std::string branch{};    // a branch name; empty: none
  std::uint32_t length = 0;  // most entries sent; 0: 100
  std::uint32_t depth = 0;   // most revisions searched back per parent line; 0: 10
};

// What the history reaches outside the local store.
struct FileHistoryServices {
  branch::RepositoryHandle::RemoteConnector connect;  // empty: no remote
  // Applied to the repository before the history is read; empty: the local
  // stores alone.
  repository::RemoteStorageConnector storage;
};

inline constexpr std::string_view kResolvingUserPath = "resolving user path";
inline constexpr std::string_view kResolvingRevisionToQueryAt = "resolving the revision to query at";
inline constexpr std::string_view kInvalidNode = "Invalid node";
inline constexpr std::string_view kInvalidOptions = "Invalid options";
inline constexpr std::string_view kEndWithoutAdd = "Reached end of file history without ADD";

// Sends the history of `args.path`. Errors: "repository context has no
// working-tree path"; the path's error with "resolving user path"; `Internal`
// "Invalid options" when both a revision and a branch are given; a revision
// failing with codes 16 or 17 passed on, any other as `RevisionNotFound`
// (both with "resolving the revision to query at"); a branch failing with 16
// or 17 passed on, any other as `BranchNotFound`; `FileNotFound` carrying the
// path as given when no searched revision holds it (a path lookup failing
// with codes 16 or 17 is passed on, any other counts as absence); the
// repository metadata's failures when the working copy is on no branch;
// `MaxHistorySearchDepth` for a damaged remote parent line; state, change
// list, file-metadata and metadata read failures as they come ("Invalid
// node" for a node's path or record, and for a change list read by the
// ancestor search). Entries sent before a failure stay sent.
asio::awaitable<std::expected<void, FileHistoryError>> collect_file_history(repository::SharedRepository repository,
                                                                            VosselFileHistoryArgs args,
                                                                            FileHistoryServices services = {});

}  // namespace vossel::file_ops
