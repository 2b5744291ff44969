#pragma once
// The file-lock holder probe for callers on the application's task runtime:
// lsof runs as a child process whose output the awaiting task reads without
// holding a thread; at the 5-second limit the child is killed and reaped.
// Rules of the probe and of the classification: file_lock.hpp and
// error_class.hpp. Nothing here fails: every problem gives no holders.
// Probes share nothing and may run at the same time.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/file_lock.hpp"

namespace tw2::vossel {

// `program` with the first 256 paths, given up after `limit` (the child is
// then killed and reaped and `timed_out` set). No paths: no run, no holders.
asio::awaitable<HolderProbeRun> run_holder_probe_async(std::filesystem::path program, std::vector<std::string> paths,
                                                       std::chrono::steady_clock::duration limit);

// The holders of `paths` other than this process, in probe order, within
// `limit`: a time-out writes the debug record "holder probe timed out" with
// `count` = the number of paths (target `kFileLockLogTarget`) and gives none.
asio::awaitable<std::vector<FileHolder>> find_other_holders(std::filesystem::path program,
                                                            std::vector<std::string> paths,
                                                            std::chrono::steady_clock::duration limit);

// The holders of one file other than this process, within the 5-second
// limit; a time-out writes the debug record "holder probe timed out" with
// `count` 1 (target `kFileLockLogTarget`) and gives none.
asio::awaitable<std::vector<FileHolder>> find_file_holders(std::filesystem::path path);
// The same with another tool and limit (tests).
asio::awaitable<std::vector<FileHolder>> find_file_holders_with(std::filesystem::path program,
                                                               std::filesystem::path path,
                                                               std::chrono::steady_clock::duration limit);

// `classify_locked_working_file` with the holders found by this probe: a
// `CommandFailed` whose classification's text names a locked file gets a
// `LockedWorkingFile` (path, absolute path, kind, holders, mode); a text with
// only a locking operating-system error gets one without paths; every other
// error is returned unchanged.
asio::awaitable<vcs::VcsError> probe_file_lock_holders(vcs::VcsError failure, std::filesystem::path root);

}  // namespace tw2::vossel
