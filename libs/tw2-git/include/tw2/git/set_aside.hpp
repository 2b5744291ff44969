#pragma once
// Moving ignored files that the sparse checkout set aside (inside the git
// directory's "tw-ignored-set-aside" folder) back into the working tree,
// without ever overwriting anything. Blocking; never starts git.

#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tw2::git {

// Moves every entry of `source` to the same name under `destination`: a free
// destination receives it (missing parents created); a folder meeting a folder
// (not a link to one) is merged recursively and removed when emptied; a taken
// destination leaves the entry set aside with a warning and, when `taken` is
// given, its destination path appended there. Returns the first error that
// stopped it.
std::expected<void, std::error_code> restore_set_aside_tree(const std::filesystem::path& source,
                                                            const std::filesystem::path& destination,
                                                            std::vector<std::filesystem::path>* taken = nullptr);

// Renames `from` to `to` unless something is at `to`, in one step, so a file
// made there after the caller looked is not replaced: 0, or the errno (EEXIST
// when `to` is taken).
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tw2::git
