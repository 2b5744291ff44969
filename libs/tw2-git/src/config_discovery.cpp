#include <unistd.h>

#include <cstdlib>

#include "child_process.hpp"
#include "run_frame.hpp"
#include "tw2/child_state/program_on_path.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

// Runs `git <arg>` with the program's own environment and returns its output.
GitExpected<std::string> ask_git(const std::filesystem::path& git, std::string arg) {
  ProcessCommand p;
  p.program = git;
  p.args = {std::move(arg)};
  p.current_dir = ".";  // these two questions need no repository
  p.stdin_mode = StdinMode::Null;
  p.env.push_back(EnvEdit{"LC_ALL", "C"});
  auto child = detail::spawn_child(p);
  if (!child) return std::unexpected(detail::io_error(child.error()));
  std::string out;
  detail::DriveOptions options;
  options.on_stdout = [&](std::string_view c) -> std::error_code {
    out.append(c);
    return {};
  };
  auto outcome = detail::drive_child(**child, options);
  if (outcome.end != detail::DriveEnd::Exited) return std::unexpected(detail::io_error(outcome.error));
  if ((*child)->exit_code() != 0) return std::unexpected(detail::command_failed((*child)->exit_code(), out));
  return out;
}

}  // namespace

GitExpected<GitRunnerConfig> discover_git_runner_config() {
  // Absolute PATH entries only: a relative one would be taken against
  // whatever folder a run starts in, a repository's own among them.
  auto git = child_state::program_on_path("git");
  if (!git) return std::unexpected(vcs::VcsError(vcs::vcs_errors::BinaryNotFound{"git was not found on PATH"}));
  GitRunnerConfig config;
  config.git_path = *git;
  auto exec = ask_git(*git, "--exec-path");
  if (!exec) return std::unexpected(std::move(exec.error()));
  config.exec_path = std::string(trim(*exec));
  if (auto version = ask_git(*git, "--version")) {
    // "git version 2.39.5"
    auto fields = split_whitespace(*version);
    if (fields.size() >= 3) {
      auto parts = split(fields[2], '.');
      if (parts.size() >= 2) {
        auto major = parse_u32(parts[0]);
        auto minor = parse_u32(parts[1]);
        if (major && minor && *major <= 0xFFFF && *minor <= 0xFFFF)
          config.git_version = GitVersion{static_cast<std::uint16_t>(*major), static_cast<std::uint16_t>(*minor)};
      }
    }
  }
  return config;
}

}  // namespace tw2::git
