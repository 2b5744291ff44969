#pragma once
// The scan a commit runs over the files it is about to stage: which are
// already LFS's, which are large (over 99,999,999 bytes) and which are binary.
// Known binary types and large files are routed to LFS ("git lfs track"),
// after which .gitattributes merges by union and joins the commit's paths.
//
// Blocks on file reads and git runs; call from a worker thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

inline constexpr std::uint64_t kLargeFileThreshold = 99'999'999;  // larger than this is large

struct LargeBinaryScan {
  std::vector<std::string> paths;           // the selection, plus ".gitattributes" when tracking changed it
  // As the files spell them (git matches "*.<ext>" letter for letter), in
  // first-seen order; tracked as "*.<ext>", or file by file for an extension
  // holding a pattern character.
  std::vector<std::string> lfs_extensions;
  std::vector<std::filesystem::path> binary_files;
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> large_files;
  std::vector<std::filesystem::path> large_files_without_extension;  // tracked by path
};

// What the scan reads of a file: its first bytes and size, and, for a file
// whose content decides, whether that content looks binary.
struct LargeFileReading {
  std::string prefix;
  std::optional<std::uint64_t> size;
  std::optional<bool> looks_binary;
  std::optional<bool> is_folder;  // through symbolic links; unset when it could not be opened
};

// The files' readings taken ahead of the scan (beside other work), by the
// path as given; and, when those readings route files to LFS, the merge
// attribute git reports for .gitattributes with the content it reported for.
struct LargeFileReadAhead {
  std::unordered_map<std::string, LargeFileReading> files;
  std::optional<std::string> attributes;
  std::optional<std::string> merge_report;
};

// Reads what the scan of `paths` would read, under the .gitattributes found
// now; writes nothing. A cancel stops it with what it has.
LargeFileReadAhead read_ahead_large_binary_scan(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                                const std::vector<std::string>& paths,
                                                const vcs::CancellationToken& cancel);

// Scans `paths` (absolute when they begin with "/", else relative to `work_dir`) in order, sending "Checking <name>"
// for each, then tracks the routed extensions in one "lfs track" run and extension-less large files in runs of 20
// paths, as file names, so that each line matches only its file. A file that cannot be read or measured skips the test
// that needs it. A file `read_ahead` holds is judged by those readings instead of being read again, and its merge
// report stands for the tracked .gitattributes while tracking only added lines for other files. Errors: Cancelled
// between files; Io when .gitattributes exists but cannot be read (it is never rewritten as if empty); Internal when
// files are to be routed while .gitattributes is a link that leaves the working tree or leads nowhere (its rules count
// as none, and nothing is written through it), or when a file to track by name holds a backslash, a tab or a line
// break, which no line can name; the failure of a "lfs track" run or of the union-merge step.
GitExpected<LargeBinaryScan> detect_large_binary_files(const GitRunnerHandles& handles,
                                                       const std::filesystem::path& work_dir,
                                                       const std::vector<std::string>& paths,
                                                       const ProgressRelay& progress,
                                                       const LargeFileReadAhead* read_ahead = nullptr);

// The MIME type libmagic gives `sample`, or "" when it names none (also for
// an empty sample, which libmagic calls "application/x-empty").
std::string detect_mime_type(std::string_view sample);

}  // namespace tw2::git
