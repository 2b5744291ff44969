#pragma once
// Throwing away local changes to chosen files of a Vossel working copy. The
// caller has sorted the selection into three lists; `revert_paths` carries
// them out in a fixed order: unstage the first ("unstage"), delete the second
// from disk, write the committed content of the third back (with the
// committed executable bits, read with "file-info"), then reload the
// project's changes and state and publish the changes and tree slices.
//
// Paths are relative to the project root or absolute. Paths this routine
// deletes or writes itself must lie strictly below the project root, links
// resolved (a link is deleted as a link, never its target); others are
// refused. A symbolic link that stands where a restored file or one of its
// folders belongs (the engine keeps no symbolic links) is replaced by the
// committed file and real folders; what it points at is left alone. Work
// already done stays done when a later step fails.
//
// Blocks the calling thread. The service's operation guard is held from the
// unstage to the last write and released on every way out.

#include <expected>
#include <set>
#include <string>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/files_engine_calls.hpp"
#include "tw2/vossel/resolve_queries.hpp"
#include "tw2/vossel/service_hooks.hpp"

namespace tw2::vossel {

struct RevertRequest {
  std::vector<std::string> unstage;  // staged changes dropped
  std::vector<std::string> remove;   // new files deleted from disk
  std::vector<std::string> restore;  // committed content written back
  std::string current_revision;      // hex; empty or all "0": none
};

// Errors: `Internal` "revert: repository has no current revision" (restore
// list with no revision, before anything happens); the failure of
// "unstage" (classified for locked files), of a content read, of
// `load_changes` or of the state reload; a delete or write failure as the
// locked-file failure when its OS code is a locking one, else `Internal`
// "revert: could not delete {path}: {error}" / "revert: write {path}:
// {error}"; `Internal` "revert: mkdir {folder}: {error}". A failed
// "file-info" or executable-bit change is only a warning (target "app").
std::expected<void, vcs::VcsError> revert_paths(
    VosselServiceHooks& service, const BackendQueries& queries, const RevertRequest& request,
    const LogScope& log_scope, const files_engine::FileEngineCalls& calls = files_engine::client_file_calls());

// Adds to `set` the paths of the file-info events (kind 80,
// `files_engine::FileInfoEvent` or the engine's own info record) that
// describe an executable file: the file flag set and bit 0 of the mode word.
void paths_of_kind80_events(std::set<std::string>& set, const std::vector<::vossel::client::VosselEvent>& events);

}  // namespace tw2::vossel
