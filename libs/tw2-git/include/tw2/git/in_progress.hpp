#pragma once
// Recognising an interrupted merge, rebase, cherry-pick or revert from git's
// marker files (never running git).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tw2/git/command.hpp"
#include "tw2/git/in_progress_op.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/status.hpp"

namespace tw2::git {

// The interrupted operation described by the markers under `git_dir`, with the
// conflicted paths of `entries`. Precedence: merge, rebase (rebase-merge, then
// rebase-apply), cherry-pick, revert, stale. Commit subjects stay empty.
// Every problem reading a marker yields its default; never fails.
InProgressOp detect_in_progress_operation(const std::filesystem::path& git_dir,
                                          std::span<const WorkingCopyEntry> entries);

// True when the path is confirmed to exist; false on absence or any error.
bool marker_exists(const std::filesystem::path& path);
// The whole file as UTF-8 text; empty when missing, unreadable or not UTF-8.
std::string read_marker_text(const std::filesystem::path& path);
// The trimmed text as an unsigned 32-bit decimal (one leading '+' allowed), else 0.
std::uint32_t read_step_number(const std::filesystem::path& path);
// The number of lines whose trimmed text is not empty.
std::uint32_t count_listed_steps(const std::filesystem::path& path);
// The branch HEAD names, else the first 8 characters of its (detached) text.
std::string read_head_branch_name(const std::filesystem::path& git_dir);
// (current step, total steps) of a cherry-pick or revert from "sequencer".
std::pair<std::uint32_t, std::uint32_t> read_sequencer_steps(const std::filesystem::path& git_dir);
// The incoming side's name from MERGE_HEAD's and MERGE_MSG's texts.
std::string merge_source_name(std::string_view merge_head, std::string_view merge_msg);

}  // namespace tw2::git
