#include <cstdio>

#include "tw2/git/fetch.hpp"
#include "tw2/git/lfs.hpp"
#include "tw2/git/process_command.hpp"

namespace tw2::git {
namespace {

constexpr std::uint32_t kPruneOffsetDays = 7;
constexpr std::uint32_t kPruneRefsOffset = 0;

void report(const vcs::VcsError& error) {
  const std::string line = "[lfs_prune] background prune failed: " + error.display() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void run_lfs_prune(std::filesystem::path dir, GitRunnerHandles handles, std::chrono::seconds time_limit) {
  auto own = probe_git_lfs_version(handles);
  if (!own) return report(own.error());
  if (!*own) return;
  GitCommand c = new_git_command_standalone(handles.runner, dir);
  // The prune runs beside the repository's other git runs, so an index.lock
  // that appears meanwhile is theirs: a timed-out prune must not remove it.
  c.lock_mode = GitLockMode::Unserialized;
  c.add_args({"lfs", "prune", "--verify-remote", "--verify-unreachable", "--when-unverified=continue"});
  // The two prune settings are added after the base configuration entries, so
  // the credential helper and the other fixed entries stay in force.
  std::map<std::string, std::string> config;
  if (handles.runner) {
    for (auto& [k, v] : build_git_runner_environment(*handles.runner))
      if (k.starts_with("GIT_CONFIG_")) config[k] = v;
  }
  append_git_config_env_overrides(config, "lfs.pruneoffsetdays", std::to_string(kPruneOffsetDays));
  append_git_config_env_overrides(config, "lfs.prunerefsoffset", std::to_string(kPruneRefsOffset));
  for (auto& [k, v] : config) c.envs.emplace_back(k, v);
  // Nobody waits for a background prune: it never prompts and has a time limit.
  static const std::filesystem::path kFalse[] = {"/usr/bin/false", "/bin/false"};
  c.env("GCM_INTERACTIVE", "never")
      .env("GIT_TERMINAL_PROMPT", "0")
      .env("SSH_ASKPASS_REQUIRE", "force")
      .env("SSH_ASKPASS", select_askpass_program(kFalse, handles.runner ? handles.runner->git_path : "git"))
      .env_remove("GIT_ASKPASS");
  c.timeout = time_limit;
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  if (!out) report(out.error());
}

}  // namespace tw2::git
