#pragma once
// Answering "is this ref name known to the repository?" from the git
// directory's files, without starting git.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw2::git {

// The caller's cache of "packed-refs" for one synchronisation. Used by one
// task at a time; not shared between threads.
struct RefLookupContext {
  std::optional<std::string> packed_refs;
  struct Stamp {
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::uint64_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> packed_refs_stamp;
};

// True when `name` is a file or folder directly in the git or common
// directory or a name listed in packed-refs, a loose ref under refs/, refs/tags/, refs/remotes/ or
// refs/remotes/<name>/HEAD, or listed in packed-refs (re-read only when its
// modification time or size changed). Every file error counts as absence.
// An empty or absolute name, or one with a "." or ".." part, is never found.
bool ref_exists_in_git_dir(RefLookupContext& context, const std::filesystem::path& git_dir, std::string_view name);

// The object id `full_name` ("refs/heads/main") holds: its loose file in the
// common directory, else its packed-refs line. Nothing when neither has a
// full hexadecimal id (missing, symbolic or unreadable: ask git).
std::optional<std::string> read_ref_id_in_git_dir(RefLookupContext& context, const std::filesystem::path& git_dir,
                                                  std::string_view full_name);

}  // namespace tw2::git
