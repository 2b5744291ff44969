#pragma once
// Per-file engine operations of a Vossel working copy: writing a file's
// content at a revision into a file of the caller's choice ("file-write"),
// and resetting paths of the working copy to a revision ("file-reset").
// Both block the calling thread; cancellation comes through the log scope.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/files_engine_calls.hpp"
#include "tw2/vossel/resolve_queries.hpp"

namespace tw2::vossel {

// Writes the content `path` (relative to `repository_root`, or absolute) has
// at `revision` into `output`, without touching the working copy. "HEAD"
// (exactly) is first resolved with `queries.local_head`, whose failure is
// returned before the engine is called; any other text, the empty one too,
// goes to the engine unchanged. No store flush, no classification: callers
// classify their own file-system steps. `output` belongs to the caller.
std::expected<void, vcs::VcsError> backend_file_write(const BackendQueries& queries,
                                                      const std::filesystem::path& repository_root,
                                                      const std::string& identity, const std::string& revision,
                                                      const std::string& path, const std::string& output,
                                                      const LogScope& log_scope);

// The bytes `repository_path` ("/" separators) has at `revision`: a
// "file-write" into a new private temporary folder that is read and removed.
std::expected<std::string, vcs::VcsError> read_committed_file_content(const BackendQueries& queries,
                                                                      const std::filesystem::path& repository_root,
                                                                      const std::string& identity,
                                                                      const std::string& revision,
                                                                      const std::string& repository_path,
                                                                      const LogScope& log_scope);

// Resets `paths` (relative or absolute) of the working copy to `revision`
// (empty: none), `purge` always clear, then flushes the store. Yields the
// working-copy paths the engine reported removing or renaming (event 101),
// in arrival order, duplicates kept; a failure is classified for locked
// files and carries no paths.
std::expected<std::vector<std::string>, vcs::VcsError> backend_file_reset(
    const std::filesystem::path& repository_root, const std::string& identity, const std::vector<std::string>& paths,
    const std::string& revision, const LogScope& log_scope,
    const files_engine::FileEngineCalls& calls = files_engine::client_file_calls());

// The texts of the reset path events among `events`, in order.
std::vector<std::string> reset_paths_from_events(const std::vector<::vossel::client::VosselEvent>& events);

}  // namespace tw2::vossel
