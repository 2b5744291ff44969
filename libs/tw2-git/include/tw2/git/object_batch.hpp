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
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// The first line of a version-1 Git LFS pointer file (42 bytes).
inline constexpr std::string_view kLfsPointerMarker = "version https://git-lfs.github.com/spec/v1";

// One object of `cat-file --batch` output: the id as git printed it and the
// content, a view into that output (valid while the output lives).
struct BatchObject {
  std::string id;
  std::string_view content;
  bool operator==(const BatchObject&) const = default;
};

// A Git LFS pointer's object id and the size of the real file it announces.
struct LfsPointerSize {
  std::string id;
  std::uint64_t size = 0;
  bool operator==(const LfsPointerSize&) const = default;
};

// git's raw `cat-file --batch` output for `ids` (one per line on standard
// input), as bytes: object contents need not be UTF-8. Unserialized. Errors:
// the failed run, classified.
GitExpected<std::string> read_objects_batch(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                            std::span<const std::string> ids,
                                            const vcs::CancellationToken& cancel = vcs::CancellationToken());

// The objects of `read_objects_batch` output in order. A header that is not
// "<id> <type> <size>" (a "missing" answer) is passed over; an object cut off
// by the end of the output ends the list. Never fails.
std::vector<BatchObject> parse_cat_file_batch(std::string_view output);

// The Git LFS pointers among the objects of `read_objects_batch` output, in
// order: valid UTF-8 content that begins with the version line. The size is
// the first "size " line's value, trimmed; a pointer whose value does not
// parse is left out. Never fails.
std::vector<LfsPointerSize> lfs_pointer_sizes(std::string_view output);

// Object id (as git prints it) -> size in bytes for every name git resolves.
// Both runs are Unserialized and get `cancel`. The error of a failing run
// (classified) is returned; no partial map ever is.
GitExpected<std::unordered_map<std::string, std::uint64_t>> read_git_objects_batch(
    const GitRunnerHandles& handles, const std::filesystem::path& repo_dir, std::span<const std::string> names,
    const vcs::CancellationToken& cancel);

}  // namespace tw2::git
