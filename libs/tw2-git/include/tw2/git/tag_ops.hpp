#pragma once
// Creating and deleting lightweight tags, mirrored on the "origin" remote when
// the repository has one. The local change comes first; a failed push then
// fails the call with the local change standing. Pushes run without prompts
// and, unless the caller can cancel them, with a time-out, so a remote asking
// for credentials or never answering ends with a classified failure. Blocks;
// call from a worker thread.
//
// These are the git steps of the repository service's tag actions, which add
// the not-ready check, the action guard (held for the local step only) and
// the history reload around them.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tw2/git/command.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

inline constexpr std::chrono::seconds kTagPushTimeout{120};

// `remote get-url origin`, trimmed; nothing when it fails or is empty.
std::optional<std::string> origin_url(const GitRunnerHandles& handles, const std::filesystem::path& work_dir);
// As origin_url, but only git's "no such remote" (exit code 2) or an empty
// answer is none. Errors: any other failure of the read, classified.
GitExpected<std::optional<std::string>> read_origin_url(const GitRunnerHandles& handles,
                                                        const std::filesystem::path& work_dir);

// `tag --end-of-options <name> <commit>`. Errors: classified git failure;
// Internal for an option-like name or commit.
GitExpected<void> create_local_tag(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                   std::string_view name, std::string_view commit);
// `tag -d --end-of-options <name>`.
GitExpected<void> delete_local_tag(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                   std::string_view name);

// `push origin refs/tags/<name>` or `push origin --delete refs/tags/<name>`,
// non-interactive, ended after `timeout` (none: no limit, for a caller whose
// `cancel` can end it, since sending the tagged commit's objects takes as long
// as it takes); `cancel` stops it (Cancelled). git's progress lines go to
// `progress` (none: dropped).
GitExpected<void> push_tag_to_origin(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                     std::string_view name, bool remove,
                                     std::optional<std::chrono::seconds> timeout = kTagPushTimeout,
                                     const vcs::CancellationToken& cancel = vcs::CancellationToken(),
                                     const ProgressSender& progress = nullptr);

// Local step, then the origin mirror when origin has a URL.
GitExpected<void> create_tag(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                             std::string_view name, std::string_view commit,
                             std::chrono::seconds timeout = kTagPushTimeout);
GitExpected<void> delete_tag(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                             std::string_view name, std::chrono::seconds timeout = kTagPushTimeout);

}  // namespace tw2::git
