#pragma once
// At start, the `tw` command line's PATH blocks of an installed program are
// tidied on a thread of their own ("cli-path"): blocks naming a folder whose
// tool is gone are removed. Installing them is the settings' business.

#include <filesystem>

namespace tw2::desktop {

// The program counts as installed when its folder (the one holding the
// executable, which an update replaces) stands directly in "/opt" or in the
// home folder's "Applications"; folders compare by components.
bool counts_as_installed(const std::filesystem::path& executable, const std::filesystem::path& home);

// Reads HOME (unset: an empty home folder) and the executable's path, and
// for an installed program starts the detached thread. Its own failures go
// to the standard error stream ("could not set up tw on PATH: ...").
// Returns at once.
void start_cli_path_thread(const std::filesystem::path& data_dir);

}  // namespace tw2::desktop
