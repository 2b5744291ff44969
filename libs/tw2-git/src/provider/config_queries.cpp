#include "tw2/git/config_queries.hpp"

#include "tw2/git/flight.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {

GitExpected<std::string> run_git_config_query(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                              std::span<const std::string_view> args) {
  GitCommand command = git_command_accept_exit_code(new_git_command(handles, dir), {1});
  command.arg("config");
  for (auto a : args) command.arg(a);
  command.lock_mode = GitLockMode::Unserialized;
  // Read as bytes: a submodule name from a foreign .gitmodules need not be
  // UTF-8, and one such key must not hide every other answer. Exit code 1
  // prints nothing on standard output.
  auto out = run_git_command_bytes(std::move(command), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return utf8_lossy(out->stdout_bytes);
}

std::optional<std::string> run_config_query_single_flight(const GitRunnerHandles& handles,
                                                          const std::filesystem::path& dir,
                                                          std::span<const std::string_view> args) {
  auto out = git_config_single_flight(handles, dir, args);
  if (!out) return std::nullopt;
  return std::move(*out);
}

bool read_bool_config_single_flight(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                    std::string_view key) {
  const std::string_view args[] = {"--bool", "--get", key};
  auto out = run_config_query_single_flight(handles, dir, args);
  return out && trim(*out) == "true";
}

}  // namespace tw2::git
