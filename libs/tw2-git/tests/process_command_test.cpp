/*
 * Checks how a git command is put together and turned into the process that gets started, without
 * running git in most tests. The builder functions take a command by value and hand it back, so
 * the tests thread one object through several of them and then look at its fields. From there a
 * command goes to the process builder, whose result is an ordered list of environment edits, while
 * the runner's settings become numbered GIT_CONFIG entries in a map. Order is the shared theme: a
 * later edit beats an earlier one, and the entries are numbered without gaps. Tests that change
 * PATH or the current folder change the whole test process, so they put both back before they
 * assert. The last tests run real repositories under misleading inherited variables.
 */
#include <cstdlib>

#include "test_support.hpp"
#include "tw2/git/branches.hpp"
#include "tw2/git/process_command.hpp"

namespace tw2::git::test {
namespace {

// Replays the edits in order, so the last one for a name wins. A removal carries no value and
// resets the result, which means that nullopt stands both for a name that was never edited and for
// one removed last.
std::optional<std::string> env_value(const ProcessCommand& p, std::string_view name) {
  std::optional<std::string> v;
  for (const auto& e : p.env)
    if (e.name == name) v = e.value;
  return v;
}

// Tells a removal from a name that was never edited, which the lookup above cannot. Set then
// removed gives true, removed then set gives false, and a name without edits gives false.
bool env_removed_last(const ProcessCommand& p, std::string_view name) {
  bool removed = false;
  for (const auto& e : p.env)
    if (e.name == name) removed = !e.value.has_value();
  return removed;
}

TEST(GitCommandBuilder, ConstructorsAndSteps) {
  auto h = GitRunnerHandles::create(std::make_shared<GitRunnerConfig>());
  GitCommand c = new_git_command(h, "/r");
  EXPECT_EQ(c.current_dir, "/r");
  EXPECT_EQ(c.mutation_counter, h.mutation_counter);
  EXPECT_EQ(c.repo_lock, h.repo_lock);
  EXPECT_EQ(c.lock_mode, GitLockMode::Serialized);
  EXPECT_FALSE(c.timeout);
  // An empty list is a valid input and adds no argument, not even an empty one.
  c = git_command_args_from_vec(std::move(c), {});
  EXPECT_TRUE(c.args.empty());
  c = git_command_args(std::move(c), "a", std::string("b"), std::string_view("c"));
  c = git_command_arg_owned(std::move(c), "d");
  // 0xFF can never occur in UTF-8, so this argument shows that bytes go through unchecked and
  // unreplaced.
  const std::uint8_t bytes[] = {0xFF, 'x'};
  c = git_command_arg_bytes(std::move(c), bytes);
  // The hex escape in the last string ends before the x, which is no hex digit, so it holds the
  // two bytes 0xFF and 'x'.
  EXPECT_EQ(c.args, (std::vector<std::string>{"a", "b", "c", "d", "\xFFx"}));
  const std::vector<std::string> more = {"e", "f", "g"};
  // Starting one past the beginning skips "e", so just "f" and "g" are appended. The empty range
  // after it must leave the list alone.
  c = git_command_args_from_range(std::move(c), more.begin() + 1, more.end());
  c = git_command_args_from_range(std::move(c), more.end(), more.end());
  EXPECT_EQ(c.args, (std::vector<std::string>{"a", "b", "c", "d", "\xFFx", "f", "g"}));

  GitCommand s = new_git_command_standalone(h.runner, "/r");
  // A standalone command shares the runner but not the repository lock, so it does not queue
  // behind commands made from these handles. It has no mutation counter either, which is why the
  // mutation table further down expects null for it.
  EXPECT_NE(s.repo_lock, h.repo_lock);
  EXPECT_EQ(s.mutation_counter, nullptr);

  const std::string_view extra[] = {"rev-parse", "HEAD"};
  GitCommand g = new_git_command_for_git_dir("/r/.git/modules/a", h, "/r/a", extra);
  // The two options must stand before "rev-parse", as git reads its global options ahead of the
  // subcommand. The work tree "." is relative to the folder the process starts in.
  EXPECT_EQ(g.args, (std::vector<std::string>{"--git-dir=/r/.git/modules/a", "--work-tree=.", "rev-parse", "HEAD"}));
  EXPECT_EQ(g.lock_mode, GitLockMode::SerializedNoOptionalLocks);

  GitCommand l = git_command_literal_pathspecs(new_git_command(h, "/r"));
  EXPECT_EQ(l.envs, (std::vector<std::pair<std::string, std::string>>{{"GIT_LITERAL_PATHSPECS", "1"}}));
  // Git rejects literal pathspecs combined with the glob or icase settings, so inherited values of
  // those two have to go when the literal one is set.
  EXPECT_EQ(l.env_removes, (std::vector<std::string>{"GIT_GLOB_PATHSPECS", "GIT_ICASE_PATHSPECS"}));
}

TEST(BuildGitProcessCommand, PrefixAndEnvironmentOrder) {
  auto config = std::make_shared<GitRunnerConfig>();
  config->git_path = "/usr/bin/git";
  config->exec_path = "/usr/lib/git-core";
  GitCommand c = new_git_command(GitRunnerHandles::create(config), "/repo");
  c.args = {"status", "--porcelain=v2"};
  // The command asks for values that the builder must settle: its LC_ALL loses to the fixed "C",
  // and GIT_EXEC_PATH is given by the config, set here and also removed below. The removal wins,
  // so removals have to be written after both ways of setting.
  c.envs = {{"LC_ALL", "xx"}, {"GIT_EXEC_PATH", "/elsewhere"}};
  c.env_removes = {"GIT_EXEC_PATH"};
  ProcessCommand p = build_git_process_command(c);
  EXPECT_EQ(p.program, "/usr/bin/git");
  // The fixed options come ahead of the command's own arguments, because git accepts -c before the
  // subcommand. They keep a user's own settings from changing the output that callers parse.
  EXPECT_EQ(p.args, (std::vector<std::string>{"-c", "core.quotepath=false", "-c", "log.showSignature=false", "-c",
                                              "i18n.logOutputEncoding=UTF-8", "-c", "i18n.commitEncoding=UTF-8",
                                              "status", "--porcelain=v2"}));
  EXPECT_EQ(p.current_dir, "/repo");
  EXPECT_TRUE(p.new_process_group);
  EXPECT_FALSE(p.kill_on_drop);
  EXPECT_TRUE(p.pipe_stdout && p.pipe_stderr);
  EXPECT_EQ(p.stdin_mode, StdinMode::Inherit);
  EXPECT_EQ(env_value(p, "LC_ALL"), "C");
  EXPECT_TRUE(env_removed_last(p, "LANGUAGE"));
  EXPECT_TRUE(env_removed_last(p, "GIT_EXEC_PATH"));
  EXPECT_EQ(env_value(p, "GIT_LFS_FORCE_PROGRESS"), "1");
  EXPECT_FALSE(env_value(p, "GIT_OPTIONAL_LOCKS"));
  // The process command p was built before this change and still has no GIT_OPTIONAL_LOCKS edit. A
  // new build is needed to see the effect of the lock mode.
  c.lock_mode = GitLockMode::SerializedNoOptionalLocks;
  EXPECT_EQ(env_value(build_git_process_command(c), "GIT_OPTIONAL_LOCKS"), "0");
  // The last three edits are fixed, so nothing can come after them.
  ASSERT_GE(p.env.size(), 3u);
  // The indexes count back from the end and are unsigned, so with fewer than three edits the
  // subtraction would wrap round. That is why the size check before this line ends the test
  // instead of just recording a failure.
  EXPECT_EQ(p.env[p.env.size() - 3], (EnvEdit{"GIT_LFS_FORCE_PROGRESS", "1"}));
  EXPECT_EQ(p.env[p.env.size() - 2], (EnvEdit{"LC_ALL", "C"}));
  EXPECT_EQ(p.env.back(), (EnvEdit{"LANGUAGE", std::nullopt}));
}

TEST(BuildGitRunnerEnvironment, ConfigEntries) {
  GitRunnerConfig config;
  config.git_path = "git";
  config.disable_signing = true;
  auto env = build_git_runner_environment(config);
  // The count is one more than the highest index: 14 entries carry the numbers 0 to 13. Git reads
  // exactly that many pairs, so a count that is too low would hide the last ones.
  EXPECT_EQ(env["GIT_CONFIG_COUNT"], "14");
  EXPECT_EQ(env["GIT_CONFIG_KEY_0"], "commit.gpgsign");
  EXPECT_EQ(env["GIT_CONFIG_KEY_9"], "credential.https://dev.azure.com.usehttppath");
  EXPECT_EQ(env["GIT_CONFIG_KEY_10"], "http.https://dev.azure.com.version");
  EXPECT_EQ(env["GIT_CONFIG_VALUE_10"], "HTTP/1.1");
  EXPECT_EQ(env["GIT_CONFIG_KEY_11"], "lfs.https://dev.azure.com.activitytimeout");
  EXPECT_EQ(env["GIT_CONFIG_VALUE_11"], "600");
  EXPECT_EQ(env["GIT_CONFIG_KEY_12"], "http.https://*.visualstudio.com.version");
  // The program is a bare name without a folder, so there is nothing to put in front of PATH and
  // the map leaves it out. The check uses contains because operator[] would insert the name it
  // asks for.
  EXPECT_FALSE(env.contains("PATH"));
  config.disable_signing = false;
  env = build_git_runner_environment(config);
  // Without the signing switch two entries at the front disappear and the others move up by two:
  // the usehttppath key goes from index 9 to 7, and the count from 14 to 12.
  EXPECT_EQ(env["GIT_CONFIG_COUNT"], "12");
  EXPECT_EQ(env["GIT_CONFIG_KEY_0"], "lfs.allowincompletepush");
  EXPECT_EQ(env["GIT_CONFIG_KEY_7"], "credential.https://dev.azure.com.usehttppath");
  EXPECT_EQ(env["GIT_EXEC_PATH"], "");
  EXPECT_EQ(env["GIT_LFS_FORCE_PROGRESS"], "1");
}

// Scans the numbered pairs from 0 up to the count and keeps the last match, as git does for a
// setting with a single value. Pairs at or past the count are ignored. The map has to hold a count
// already, since a missing one reads as an empty string and makes stoull throw. It is taken by
// non-const reference because operator[] may insert.
std::optional<std::string> config_value(std::map<std::string, std::string>& env, std::string_view key) {
  std::optional<std::string> v;
  const std::uint64_t n = std::stoull(env["GIT_CONFIG_COUNT"]);
  for (std::uint64_t i = 0; i < n; ++i)
    if (env["GIT_CONFIG_KEY_" + std::to_string(i)] == key) v = env["GIT_CONFIG_VALUE_" + std::to_string(i)];
  return v;
}

TEST(BuildGitRunnerEnvironment, FsmonitorByVersion) {
  struct Case {
    std::optional<GitVersion> version;
    bool many_files;
    bool fsmonitor;
    std::optional<std::string> expected;
  };
  // The version decides whether the fsmonitor entry can be written at all: 2.36 and an unknown
  // version get none. From 2.37 on, an unwanted monitor is switched off with an explicit "false".
  // A wanted one gives "true" together with the many-files setting, and no entry without it, as
  // the two 3.0 rows show.
  const Case cases[] = {
      {GitVersion{2, 36}, false, false, std::nullopt},
      {GitVersion{2, 37}, false, false, "false"},
      {GitVersion{3, 0}, true, true, "true"},
      {GitVersion{3, 0}, false, true, std::nullopt},
      {std::nullopt, true, true, std::nullopt},
  };
  for (const auto& tc : cases) {
    GitRunnerConfig config;
    config.git_version = tc.version;
    config.many_files_default = tc.many_files;
    config.fsmonitor = tc.fsmonitor;
    auto env = build_git_runner_environment(config);
    EXPECT_EQ(config_value(env, "core.fsmonitor"), tc.expected);
    // The many-files entry does not depend on the version, so the row with an unknown version
    // still has it.
    EXPECT_EQ(config_value(env, "feature.manyFiles").has_value(), tc.many_files);
  }
  GitRunnerConfig toggled;
  toggled.many_files_default = false;
  // The shared flag says true while the plain default says false, and the entries built below
  // follow the flag.
  toggled.many_files_toggle = std::make_shared<std::atomic<bool>>(true);
  auto env = build_git_runner_environment(toggled);
  EXPECT_EQ(config_value(env, "feature.manyFiles"), "true");
  EXPECT_EQ(config_value(env, "checkout.workers"), "1");
}

// A relative PATH entry names a folder of wherever a run starts, such as a
// repository holding a program called "git": it is never taken.
TEST(DiscoverGitRunnerConfig, OnlyAbsolutePathEntriesCount) {
  TempDir tmp;
  fs::create_directories(tmp / "bin");
  write_file(tmp / "bin" / "git", "#!/bin/sh\necho planted\n");
  // The planted file is made executable so that it would qualify as a program. Being reached
  // through a relative entry is then the one reason left to pass it over.
  fs::permissions(tmp / "bin" / "git", fs::perms::owner_all);
  const char* saved = std::getenv("PATH");
  // The value is copied because the pointer from getenv may stop being valid at the next setenv.
  const std::string saved_path = saved ? saved : "";
  const fs::path saved_dir = fs::current_path();
  // From this folder the relative entry "bin" leads to the planted program, which a search by
  // plain path lookup would find first.
  fs::current_path(tmp.path());
  ::setenv("PATH", "bin:/usr/bin", 1);
  auto config = discover_git_runner_config();
  ::setenv("PATH", saved_path.c_str(), 1);
  // Both settings belong to the process, so they are restored before the assertion that may leave
  // the test early. Otherwise later tests would run in a folder that the temporary directory
  // deletes.
  fs::current_path(saved_dir);
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->git_path, fs::path("/usr/bin/git"));
}

TEST(BuildGitRunnerEnvironment, PathAndQuotedHelpers) {
  const char* saved = std::getenv("PATH");
  const std::string saved_path = saved ? saved : "";
  GitRunnerConfig config;
  config.git_path = "/opt/tool/bin/git";
  ::setenv("PATH", "/usr/bin", 1);
  // The folder of the chosen program goes in front of the inherited entries.
  EXPECT_EQ(build_git_runner_environment(config)["PATH"], "/opt/tool/bin:/usr/bin");
  ::unsetenv("PATH");
  // With no PATH to extend there must be no trailing colon, because an empty entry stands for the
  // current folder.
  EXPECT_EQ(build_git_runner_environment(config)["PATH"], "/opt/tool/bin");
  ::setenv("PATH", saved_path.c_str(), 1);

  config.ssh_key = "/home/a b/.ssh/id's $(rm -rf x)";
  config.credential_helper = "/opt/my helper/cred`x`";
  config.extra_config = {{"a.b", "c"}};
  auto env = build_git_runner_environment(config);
  // Git hands this string to a shell. Single quotes keep the space and the $(...) as plain text,
  // and the quote inside the name is written by closing the string, adding an escaped quote and
  // opening it again.
  EXPECT_EQ(env["GIT_SSH_COMMAND"], "ssh -i '/home/a b/.ssh/id'\\''s $(rm -rf x)'");
  // The leading "!" makes git run the helper as a shell command, so its path needs the same
  // quoting as the key.
  EXPECT_EQ(config_value(env, "credential.helper"), "!'/opt/my helper/cred`x`'");
  EXPECT_EQ(config_value(env, "a.b"), "c");
}

// A program or key in a folder whose name is not UTF-8 is reached by its bytes.
TEST(BuildGitRunnerEnvironment, PathsNamedOutsideUtf8KeepTheirBytes) {
  const char* saved = std::getenv("PATH");
  const std::string saved_path = saved ? saved : "";
  ::setenv("PATH", "/usr/bin", 1);
  GitRunnerConfig config;
  config.git_path = "/opt/caf\xe9/bin/git";
  config.exec_path = "/opt/caf\xe9/libexec/git-core";
  config.ssh_key = "/home/jos\xe9/.ssh/id";
  config.credential_helper = "/opt/caf\xe9/helper";
  // The map is built while PATH still has the test value, since the builder reads it from the
  // process. The restored value comes right after.
  auto env = build_git_runner_environment(config);
  ::setenv("PATH", saved_path.c_str(), 1);
  const struct {
    std::string got, want;
  } cases[] = {{env["PATH"], "/opt/caf\xe9/bin:/usr/bin"},
               {env["GIT_EXEC_PATH"], "/opt/caf\xe9/libexec/git-core"},
               {env["GIT_SSH_COMMAND"], "ssh -i '/home/jos\xe9/.ssh/id'"},
               {config_value(env, "credential.helper").value_or(""), "!'/opt/caf\xe9/helper'"}};
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(AppendGitConfigEnvOverrides, CountProtocol) {
  // Pairs an existing count with the index the new entry must get. The empty string means that the
  // variable is left unset. A plus sign is accepted, while a negative number, a lone sign, text or
  // a number too large for the type counts as zero, so numbering starts again at 0.
  const std::pair<const char*, const char*> cases[] = {{"", "0"}, {"+2", "2"}, {"-1", "0"}, {"+", "0"},
                                                       {"x", "0"}, {"99999999999999999999999", "0"}};
  for (const auto& [count, index] : cases) {
    std::map<std::string, std::string> env;
    if (*count != '\0') env["GIT_CONFIG_COUNT"] = count;
    append_git_config_env_overrides(env, "k", "v");
    EXPECT_EQ(env[std::string("GIT_CONFIG_KEY_") + index], "k") << count;
    // The new count is the index used plus one: "+2" puts the key at 2 and leaves "3", written
    // without the sign.
    EXPECT_EQ(env["GIT_CONFIG_COUNT"], std::to_string(std::stoull(index) + 1));
  }
}

TEST(GitCommandIsMutating, Table) {
  auto h = GitRunnerHandles::create(std::make_shared<GitRunnerConfig>());
  struct Case {
    std::vector<std::string> args;
    bool mutating;
  };
  // The subcommand is the first word after git's global options and their values, so "-C sub
  // commit" is judged as commit. For many subcommands the next words decide: "branch" and "branch
  // --list feature" read, "branch feature" writes. "--no-pager" alone has no subcommand, and an
  // unreadable first word is not skipped in search of the "commit" behind it.
  const Case cases[] = {
      {{"-C", "sub", "commit", "-m", "x"}, true},
      {{"stash", "list"}, false},
      {{"stash"}, true},
      {{"branch"}, false},
      {{"branch", "--list", "feature"}, false},
      {{"branch", "feature"}, true},
      {{"branch", "--set-upstream-to=origin/x"}, true},
      {{"tag", "-d", "release1"}, true},
      {{"tag"}, false},
      {{"config", "--get", "user.name"}, false},
      {{"config", "user.name", "Ann"}, true},
      {{"config", "get", "user.name"}, false},
      {{"symbolic-ref", "HEAD"}, false},
      {{"symbolic-ref", "HEAD", "refs/heads/main"}, true},
      {{"remote"}, false},
      {{"remote", "prune", "origin"}, true},
      {{"remote", "get-url", "origin"}, false},
      {{"add", "."}, false},
      {{"worktree", "list"}, false},
      {{"worktree", "add", "x"}, true},
      {{"submodule", "status"}, false},
      {{"submodule", "update"}, true},
      {{"-c", "x=y", "fetch"}, true},
      {{"--no-pager"}, false},
      {{"\xFF", "commit"}, false},
  };
  for (const auto& tc : cases) {
    GitCommand c = new_git_command(h, "/r");
    c.args = tc.args;
    // The answer is a pointer, and non-null means mutating.
    EXPECT_EQ(git_command_is_mutating(c) != nullptr, tc.mutating) << c.args.front() << " " << c.args.size();
    GitCommand s = new_git_command_standalone(h.runner, "/r");
    s.args = tc.args;
    // A standalone command has no counter, so the answer is null even for the rows that do mutate.
    EXPECT_EQ(git_command_is_mutating(s), nullptr);
  }
}

}  // namespace
}  // namespace tw2::git::test

namespace tw2::git::test {
namespace {

// Sets the variables for its lifetime, as a terminal that exported them would.
struct InheritedVariables {
  std::vector<std::string> names;
  InheritedVariables(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const auto& [name, value] : vars) {
      ::setenv(name, value.c_str(), 1);
      names.emplace_back(name);
    }
  }
  // Unsets the names and does not bring back earlier values, so this type suits variables that
  // were not set before, unlike PATH.
  ~InheritedVariables() {
    for (const auto& name : names) ::unsetenv(name.c_str());
  }
};

TEST(GitChildEnvironment, InheritedRepositoryVariablesNeverRedirectGit) {
  TempDir tmp;
  const fs::path other = make_repo(tmp / "other");
  // The decoy repository gets a branch and a commit of its own, so an answer taken from it differs
  // from each expected one in both name and id.
  git_ok(other, {"checkout", "-q", "-b", "elsewhere"});
  write_file(other / "other.txt", "x\n");
  commit_all(other, "other");
  const fs::path repo = make_repo(tmp / "repo");
  git_ok(repo, {"worktree", "add", "-q", "-b", "side", (tmp / "linked").string()});
  // Newer git refuses to clone a submodule over the file protocol unless it is allowed for the
  // command.
  git_ok(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", make_repo(tmp / "s").string(), "sub"});
  git_ok(repo / "sub", {"checkout", "-q", "-b", "subtrunk"});
  commit_all(repo, "with sub");

  struct Row {
    const char* shape;
    fs::path dir;
    const char* branch;
  };
  // The three shapes differ in how git finds its data: a .git folder, a .git file that leads to a
  // linked worktree's folder, and one that leads to the submodule's.
  const Row rows[] = {{"plain", repo, "main"}, {"linked worktree", tmp / "linked", "side"},
                      {"submodule", repo / "sub", "subtrunk"}};
  std::vector<std::string> heads;
  for (const Row& row : rows) {
    write_file(row.dir / "dirty.txt", row.shape);
    // The expected ids are read before the variables are set, so they come from an undisturbed
    // environment. The trailing newline stays in and is added to the other side in the comparison.
    heads.push_back(git_ok(row.dir, {"rev-parse", "HEAD"}));
  }

  const auto h = new_handles();
  // Set after all the setup and kept to the end of the test, so each query below runs under them.
  const InheritedVariables inherited{{"GIT_DIR", (other / ".git").string()},
                                     {"GIT_WORK_TREE", other.string()},
                                     {"GIT_INDEX_FILE", (other / ".git" / "index").string()},
                                     {"GIT_COMMON_DIR", (other / ".git").string()},
                                     {"GIT_OBJECT_DIRECTORY", (other / ".git" / "objects").string()}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(read_current_branch(h, row.dir), row.branch) << row.shape;
    EXPECT_EQ(resolve_commit(h, row.dir, "HEAD").value_or("") + "\n", heads[i]) << row.shape;
    EXPECT_EQ(git_ok(row.dir, {"status", "--porcelain", "--", "dirty.txt"}), "?? dirty.txt\n") << row.shape;
  }
}

TEST(GitChildEnvironment, CommandsOwnIndexOutlivesTheRemoval) {
  GitCommand c = new_git_command_standalone(git_config(), "/repo");
  c.env("GIT_INDEX_FILE", "/repo/.git/scratch-index");
  const ProcessCommand p = build_git_process_command(c);
  // The inherited variable is removed first and the command's own value is set after that, so the
  // last edit is the value. In the opposite order git would fall back to the normal index.
  EXPECT_EQ(env_value(p, "GIT_INDEX_FILE"), "/repo/.git/scratch-index");
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR"})
    EXPECT_TRUE(env_removed_last(p, name)) << name;
}

}  // namespace
}  // namespace tw2::git::test
