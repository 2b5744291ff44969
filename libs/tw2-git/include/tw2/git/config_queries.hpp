#pragma once
// `git config` questions that many refresh tasks ask at once: concurrent
// callers asking the same question of the same repository share one git run
// through the gate of `handles.flight_table` (see flight.hpp); a caller that
// starts after the repository changed never joins an older run.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tw2/git/command.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git {

// `git config <args>` in `dir`, exit code 1 (nothing matched) accepted:
// standard output (empty on exit 1; bad UTF-8 replaced) or the classified
// failure.
GitExpected<std::string> run_git_config_query(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                              std::span<const std::string_view> args);

// The same question through the gate; none on failure.
std::optional<std::string> run_config_query_single_flight(const GitRunnerHandles& handles,
                                                          const std::filesystem::path& dir,
                                                          std::span<const std::string_view> args);

// `git config --bool --get <key>` through the gate: true only when the trimmed
// output is exactly "true" (git normalises yes, on and 1); unset and failures
// are false.
bool read_bool_config_single_flight(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                    std::string_view key);

}  // namespace tw2::git
