#pragma once
// Runs a helper program to collect its output, never longer than a limit: the
// child leads a process group of its own, which is killed whole on expiry.
// Standard input and error are /dev/null, no other descriptor is passed on,
// no signal is blocked and SIGPIPE is at its default. Blocking; any thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tw2::terminal {

// The standard output of `program args...` when it exits with 0 within
// `limit`; nothing when it cannot start, fails, or runs past the limit.
std::optional<std::string> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                        std::chrono::milliseconds limit);

}  // namespace tw2::terminal
