/*
 * Answers small questions about a repository or submodule folder by running git or reading its
 * config. The HEAD readers check for a .git entry first and turn a failed run into "no value",
 * while is_ancestor passes real failures on to its caller. The config checks lean towards
 * "connected" and "active" when nothing usable can be read.
 */
#include "tw2/git/submodule_queries.hpp"

#include <sys/stat.h>

#include "tw2/git/config_queries.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

// The trimmed output of a run whose exit code 1 is git's "no"; none otherwise.
std::optional<std::string> answer(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                  std::initializer_list<std::string_view> args) {
  GitCommand c = git_command_accept_exit_code(new_git_command(handles, dir), {1});
  c.add_args(args);
  c.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  if (!out || out->exit_code != 0) return std::nullopt;
  const std::string_view text = trim(out->stdout_text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

// lstat does not follow links, so a .git directory, a .git file and even a dangling link all
// count.
bool has_git_entry(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat((dir / ".git").c_str(), &st) == 0;
}

std::optional<std::string> read_head_branch(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  // Without its own .git entry, git would search upwards and answer for the enclosing repository
  // instead.
  if (!has_git_entry(dir)) return std::nullopt;
  // On a detached HEAD, symbolic-ref -q exits with 1, which answer() turns into no value.
  auto ref = answer(handles, dir, {"symbolic-ref", "-q", "HEAD"});
  return ref ? branch_of_head_ref(*ref) : std::nullopt;
}

std::optional<std::string> read_head_commit(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  if (!has_git_entry(dir)) return std::nullopt;
  return answer(handles, dir, {"rev-parse", "-q", "--verify", "HEAD"});
}

// Exit code 0 means yes and 1 means no; other failures become errors, so a caller can tell "no"
// from "could not find out". A commit counts as its own ancestor.
GitExpected<bool> is_ancestor(const GitRunnerHandles& handles, const std::filesystem::path& dir, std::string_view a,
                              std::string_view b) {
  GitCommand c = git_command_accept_exit_code(new_git_command(handles, dir), {1});
  c.add_args({"merge-base", "--is-ancestor", "--end-of-options"});
  c.arg(a).arg(b);
  c.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return out->exit_code == 0;
}

bool submodules_connected(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir) {
  // --bool makes git print true or false whatever the spelling, so "no" or "0" also arrives as
  // "false" in the comparison below.
  const std::string_view args[] = {"--bool", "--get", "tarnwick.connectSubmodules"};
  auto out = run_config_query_single_flight(handles, repo_dir, args);
  return !(out && trim(*out) == "false");
}

bool is_submodule_active(const GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                         std::string_view name) {
  const std::string key = "submodule." + std::string(name) + ".active";
  const std::string_view args[] = {"--get", key};
  auto out = run_config_query_single_flight(handles, repo_dir, args);
  if (!out) return true;
  const std::string_view value = trim(*out);
  if (!value.empty()) return value != "false";
  // A submodule without a setting of its own follows the repository-wide one.
  return submodules_connected(handles, repo_dir);
}

SubmoduleCheckoutProbe probe_submodule_checkout(const GitRunnerHandles& handles,
                                                const std::filesystem::path& repo_dir, std::string_view path) {
  const std::filesystem::path folder = repo_dir / std::filesystem::path(path);
  if (!has_git_entry(folder)) return {};
  return SubmoduleCheckoutProbe{true, read_bool_config_single_flight(handles, folder, "core.sparseCheckout")};
}

}  // namespace tw2::git
