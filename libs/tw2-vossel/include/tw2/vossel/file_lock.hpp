#pragma once
// Which other processes hold a file open: the system's lsof tool run as a
// child process, bounded by a deadline. At the deadline the child is killed
// and reaped, so no probe outlives its caller and no zombie is left. Errors
// never leave this module: every problem gives an empty list.
//
// The calls here block their thread: each runs the asynchronous probe of
// file_lock_probe.hpp to its end on a private context (one routine, one
// deadline covering the read and the reap). Callers on the task runtime await
// that probe instead. Safe from any thread (each probe owns its child and
// pipe).

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vcs/locked_working_file.hpp"

namespace tw2::vossel {

using vcs::FileHolder;

// The time limit of one holder probe.
inline constexpr std::chrono::seconds kHolderProbeTimeLimit{5};
inline constexpr std::string_view kFileLockLogTarget = "tw2_vossel::file_lock";

// Holders from lsof's field output: a "p" line names the current process
// (its rest, trimmed, an unsigned 32-bit decimal with an optional "+"; else
// there is none), a "c" line adds a holder with its trimmed rest as the name
// when there is a current process not listed yet. Other lines ("n" file
// names, fields) are skipped. Order: first appearance of each process. The
// output is decoded as UTF-8 first, invalid sequences replaced by U+FFFD.
std::vector<FileHolder> parse_lsof_holders(std::string_view output);

struct HolderProbeRun {
  std::vector<FileHolder> holders;  // in the order the tool reported them
  bool timed_out = false;           // the deadline came first; the child was killed and reaped
  bool ran = false;                 // the tool could be started and its output read
};

// Runs `program` (found on PATH when it has no "/") with "-w", "-F", "pcn",
// "--" and the first 256 paths, reading its output and reaping it until it
// exits or `deadline` passes (the child is then killed and `timed_out` set).
// The paths follow "--", so a path cannot be read as an option. A tool that
// cannot be started, or a path with a NUL byte, gives `ran` false and the
// debug record "lsof could not be run". No paths: the tool is not run and
// nobody holds anything.
HolderProbeRun run_holder_probe_program(const std::filesystem::path& program, const std::vector<std::string>& paths,
                                        std::chrono::steady_clock::time_point deadline);

// `run_holder_probe_program` with "lsof".
HolderProbeRun run_lsof_holder_probe(const std::vector<std::string>& paths,
                                     std::chrono::steady_clock::time_point deadline);

// The holders of `paths` other than this process, in probe order, within
// `limit`: a time-out writes the debug record "holder probe timed out" with
// `count` = the number of paths (target `kFileLockLogTarget`) and gives none.
std::vector<FileHolder> probe_lock_holders(const std::vector<std::filesystem::path>& paths);
std::vector<FileHolder> probe_lock_holders_with(const std::filesystem::path& program,
                                                const std::vector<std::filesystem::path>& paths,
                                                std::chrono::steady_clock::duration limit);

}  // namespace tw2::vossel
