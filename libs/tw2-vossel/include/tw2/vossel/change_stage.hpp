#pragma once
// Putting paths of a Vossel working copy into the staged state: "stage"
// stages paths as they are on disk, "stage-move" stages the move of one path
// to another. Both flush the store whatever the outcome and pass a failure
// through the locked-file classification; a flush failure after a success is
// reported instead of the success.
//
// Blocking: each returns once its engine call and the flush are done.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"

namespace tw2::vossel {

inline constexpr std::uint32_t kStageCaseChange = 2;
inline constexpr std::string_view kNameCaseMismatchText = "A name case mismatch was detected";

// Log name "stage": `vossel::file::stage` with the paths (absolute ones as
// they are, relative ones under `root`), case change 2, no scan. Inside the
// local-only scope a failure that `should_retry_online` accepts is run once
// more with the server allowed; that result stands.
std::expected<void, vcs::VcsError> backend_stage(const std::filesystem::path& root, const std::string& identity,
                                                 const std::vector<std::filesystem::path>& paths,
                                                 const LogScope& log_scope);

// Log name "stage-move": the move of `root / from` to `root / to` (an
// absolute path stays as it is). No rerun here: the caller decides.
std::expected<void, vcs::VcsError> backend_stage_move(const std::filesystem::path& root, const std::string& identity,
                                                      const std::filesystem::path& from,
                                                      const std::filesystem::path& to, const LogScope& log_scope);

// `backend_stage_move` with the local-only override false.
std::expected<void, vcs::VcsError> backend_stage_move_online(const std::filesystem::path& root,
                                                             const std::string& identity,
                                                             const std::filesystem::path& from,
                                                             const std::filesystem::path& to,
                                                             const LogScope& log_scope);

}  // namespace tw2::vossel
