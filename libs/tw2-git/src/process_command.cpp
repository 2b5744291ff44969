#include "tw2/git/process_command.hpp"

#include "tw2/git/arg_guards.hpp"

#include <cstdlib>

#include "hosts.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

std::string command_slashes(std::string_view text) { return replace_all(text, "\\", "/"); }

bool many_files_on(const GitRunnerConfig& config) {
  if (config.many_files_toggle) return config.many_files_toggle->load(std::memory_order_acquire);
  return config.many_files_default;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

void append_git_config_env_overrides(std::map<std::string, std::string>& map, std::string_view key,
                                     std::string_view value) {
  std::uint64_t n = 0;
  if (auto it = map.find("GIT_CONFIG_COUNT"); it != map.end()) n = parse_u64(it->second).value_or(0);
  const std::string index = std::to_string(n);
  map["GIT_CONFIG_KEY_" + index] = std::string(key);
  map["GIT_CONFIG_VALUE_" + index] = std::string(value);
  map["GIT_CONFIG_COUNT"] = std::to_string(n + 1);
}

std::map<std::string, std::string> build_git_runner_environment(const GitRunnerConfig& config) {
  std::map<std::string, std::string> env;
  env["GIT_EXEC_PATH"] = config.exec_path.native();
  env["GIT_LFS_FORCE_PROGRESS"] = "1";
  const std::filesystem::path parent = config.git_path.parent_path();
  if (!parent.empty()) {
    const char* own = std::getenv("PATH");
    const std::string& parent_text = parent.native();
    if (own != nullptr && *own != '\0' && is_valid_utf8(own)) {
      env["PATH"] = parent_text + ":" + own;
    } else {
      env["PATH"] = parent_text;
    }
  }
  // The key path reaches a shell inside git; quoting keeps blanks and
  // metacharacters in it from splitting the line or running anything.
  if (config.ssh_key) env["GIT_SSH_COMMAND"] = "ssh -i " + shell_quote(config.ssh_key->native());

  auto add = [&](std::string_view key, std::string_view value) { append_git_config_env_overrides(env, key, value); };
  if (config.disable_signing) {
    add("commit.gpgsign", "false");
    add("tag.gpgsign", "false");
  }
  add("lfs.allowincompletepush", "0");
  add("submodule.recurse", "false");
  add("fetch.recurseSubmodules", "on-demand");
  add("push.recurseSubmodules", "no");
  add("merge.lfs.name", "Git LFS: keep one side");
  add("merge.lfs.driver", "false");
  add("merge.lfs.recursive", "binary");
  add("credential." + std::string(hosts::kAzureHttpsRoot) + ".usehttppath", "true");
  if (config.long_paths) add("core.longpaths", "true");
  const std::string timeout = std::to_string(config.lfs_activity_timeout_secs.value_or(600));
  for (std::string_view url : {hosts::kAzureHttpsRoot, hosts::kAzureLegacyHttpsPattern}) {
    add("http." + std::string(url) + ".version", "HTTP/1.1");
    add("lfs." + std::string(url) + ".activitytimeout", timeout);
  }
  // "!" makes git run the helper through the shell; the single-quoted path is
  // one word there whatever it contains.
  if (config.credential_helper)
    add("credential.helper", "!" + shell_quote(command_slashes(config.credential_helper->native())));
  const bool many = many_files_on(config);
  const bool modern = config.git_version && config.git_version->at_least_2_37();
  if (many) {
    add("feature.manyFiles", "true");
    if (modern && config.fsmonitor) add("core.fsmonitor", "true");
    add("checkout.workers", "1");
  }
  if (modern && !config.fsmonitor) add("core.fsmonitor", "false");
  for (const auto& [k, v] : config.extra_config) add(k, v);
  return env;
}

void git_command_env_pair(ProcessCommand& process, std::string name, std::string value) {
  process.env.push_back(EnvEdit{std::move(name), std::move(value)});
}

void git_command_own_repository(ProcessCommand& process) {
  // Inherited from a terminal, these would point every child at that
  // terminal's repository instead of the one in current_dir.
  for (const char* name :
       {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR",
        "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE"})
    process.env.push_back(EnvEdit{name, std::nullopt});
}

void git_command_english_messages(ProcessCommand& process) {
  // LANGUAGE outranks LC_ALL in gettext for every locale but plain "C", so
  // it goes as well, or a LC_ALL=C.UTF-8 would still let "de" through.
  git_command_env_pair(process, "LC_ALL", "C");
  process.env.push_back(EnvEdit{"LANGUAGE", std::nullopt});
}

ProcessCommand build_git_process_command(const GitCommand& command) {
  ProcessCommand p;
  p.program = command.runner ? command.runner->git_path : std::filesystem::path("git");
  p.args.reserve(command.args.size() + 8);
  p.args.emplace_back("-c");
  p.args.emplace_back("core.quotepath=false");
  // A user's log.showSignature would put git's verdict on each signed commit
  // into every log read: a subject, a file name, a commit id.
  p.args.emplace_back("-c");
  p.args.emplace_back("log.showSignature=false");
  // Messages and names are read as UTF-8; a person's i18n.logOutputEncoding
  // of another charset would turn each one git can convert into bytes that
  // read back as replacement characters. They are written as UTF-8 too (the
  // pages send nothing else): under a person's i18n.commitEncoding of Latin-1
  // git would label the UTF-8 bytes of a message as Latin-1, and every reader
  // would show "café" as "cafÃ©".
  p.args.emplace_back("-c");
  p.args.emplace_back("i18n.logOutputEncoding=UTF-8");
  p.args.emplace_back("-c");
  p.args.emplace_back("i18n.commitEncoding=UTF-8");
  p.args.insert(p.args.end(), command.args.begin(), command.args.end());
  p.current_dir = command.current_dir;
  // First, so that a command's own GIT_INDEX_FILE still holds.
  git_command_own_repository(p);
  if (command.runner) {
    for (auto& [k, v] : build_git_runner_environment(*command.runner)) git_command_env_pair(p, k, v);
  }
  if (command.lock_mode == GitLockMode::SerializedNoOptionalLocks) git_command_env_pair(p, "GIT_OPTIONAL_LOCKS", "0");
  for (const auto& [k, v] : command.envs) git_command_env_pair(p, k, v);
  for (const auto& name : command.env_removes) p.env.push_back(EnvEdit{name, std::nullopt});
  git_command_env_pair(p, "GIT_LFS_FORCE_PROGRESS", "1");
  git_command_english_messages(p);
  p.stdin_mode = StdinMode::Inherit;
  return p;
}

std::shared_ptr<std::atomic<std::uint64_t>> git_command_is_mutating(const GitCommand& command) {
  const auto& args = command.args;
  std::size_t i = 0;
  std::optional<std::string_view> sub;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (!is_valid_utf8(a)) return nullptr;
    if (a == "-c" || a == "-C") {
      i += 2;
      continue;
    }
    if (!a.empty() && a.front() == '-') {
      ++i;
      continue;
    }
    sub = a;
    break;
  }
  if (!sub || !command.mutation_counter) return nullptr;
  std::vector<std::string_view> rest;
  for (std::size_t k = i + 1; k < args.size(); ++k)
    if (is_valid_utf8(args[k])) rest.push_back(args[k]);
  std::vector<std::string_view> positionals;
  for (auto r : rest)
    if (r.empty() || r.front() != '-') positionals.push_back(r);
  const bool has_p = !positionals.empty();
  const std::string_view p_text = has_p ? positionals.front() : std::string_view();
  auto has = [&](std::initializer_list<std::string_view> flags) {
    return args_contain_flag(rest, std::span<const std::string_view>(flags.begin(), flags.size()));
  };
  auto p_is = [&](std::initializer_list<std::string_view> names) {
    if (!has_p) return false;
    for (auto n : names)
      if (p_text == n) return true;
    return false;
  };
  static constexpr std::string_view kAlways[] = {"am",     "push",   "pull",    "fetch",    "reset",
                                                 "merge",  "switch", "rebase",  "commit",   "revert",
                                                 "replace", "checkout", "update-ref", "cherry-pick"};
  const std::initializer_list<std::string_view> list_flags = {"-l", "--list", "--contains", "--no-contains",
                                                               "--points-at", "--merged", "--no-merged"};
  bool mutating = false;
  const std::string_view s = *sub;
  bool always = false;
  for (auto a : kAlways) always = always || s == a;
  if (always) {
    mutating = true;
  } else if (s == "stash" || s == "notes") {
    mutating = !p_is({"list", "show"});
  } else if (s == "config") {
    mutating = !has({"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--list", "-l"}) && !p_is({"list", "get"});
  } else if (s == "branch") {
    mutating = has({"-d", "-D", "--delete", "-m", "-M", "--move", "-c", "-C", "--copy", "-u", "--set-upstream-to",
                    "--unset-upstream", "-f", "--force", "--track", "--no-track", "--edit-description"}) ||
               (!positionals.empty() && !has(list_flags));
  } else if (s == "tag") {
    mutating = !positionals.empty() && !has(list_flags);
  } else if (s == "remote") {
    mutating = has_p && !p_is({"get-url", "show"});
  } else if (s == "worktree") {
    mutating = !p_is({"list"});
  } else if (s == "submodule") {
    mutating = !p_is({"summary", "status"});
  } else if (s == "symbolic-ref") {
    mutating = has({"-d", "--delete"}) || positionals.size() >= 2;
  }
  return mutating ? command.mutation_counter : nullptr;
}

}  // namespace tw2::git
