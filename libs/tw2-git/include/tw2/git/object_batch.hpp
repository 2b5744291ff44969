#pragma once
// The content size of many git objects at once, with Git LFS pointers
// resolved to the size of the file they stand for. At most two git runs; the
// content of objects above 1024 bytes never enters memory.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// The first line of a version-1 Git LFS pointer file (42 bytes).
inline constexpr std::string_view kLfsPointerMarker = "version https://git-lfs.github.com/spec/v1";

// Object id (as git prints it) -> size in bytes for every name git resolves.
// Both runs are Unserialized and get `cancel`. The error of a failing run
// (classified) is returned; no partial map ever is.
GitExpected<std::unordered_map<std::string, std::uint64_t>> read_git_objects_batch(
    const GitRunnerHandles& handles, const std::filesystem::path& repo_dir, std::span<const std::string> names,
    const vcs::CancellationToken& cancel);

// The (id, size) records of `cat-file --batch` output; a truncated last object
// is not recorded. Exposed for tests.
std::unordered_map<std::string, std::uint64_t> parse_lfs_pointer_sizes(std::string_view batch_output);

}  // namespace tw2::git
