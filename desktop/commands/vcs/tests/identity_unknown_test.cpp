#include "vcs_fixture.hpp"
#include "vossel/testing/env_guard.hpp"

namespace tw2::commands::vcs::test {
namespace {

constexpr std::string_view kIdentityText =
    "Git needs your name and e-mail address to record this and has none it may use. Set them with "
    "git config --global user.name \"Your Name\" and git config --global user.email \"you@example.com\", "
    "then try again.";

// The commands on a machine whose git knows nobody: an empty HOME and XDG
// folder, no global or system configuration and no identity in the
// environment. A host name with a domain would still give git an e-mail
// address of its own, so each row turns auto-detection off or sets an empty
// name in the repository's configuration.
class IdentityUnknownTest : public VcsCommandTest {
 protected:
  IdentityUnknownTest() {
    // Made while the fixtures' identity holds: a commit of mine and one of
    // theirs, so a pull has to make a merge commit.
    clones.commit(clones.mine, {{"local.txt", "l\n"}}, "local");
    clones.incoming({{"t.txt", "t\n"}}, "theirs");
    fs::create_directories(home.path() / ".config");
    env.set("HOME", home.path().string());
    env.set("XDG_CONFIG_HOME", (home.path() / ".config").string());
    env.set("GIT_CONFIG_GLOBAL", std::nullopt);
    for (const char* name :
         {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"})
      env.set(name, std::nullopt);
  }

  TempDir home;
  vossel::testing::EnvGuard env;
};

TEST_F(IdentityUnknownTest, GitsNeedOfANameAndAddressIsToldInWords) {
  using Config = std::vector<std::pair<std::string, std::string>>;
  const Config config_only = {{"user.useConfigOnly", "true"}};
  const Config empty_name = {{"user.name", ""}, {"user.email", "ada@example.com"}};
  const json all = {{"mode", "all"}, {"excluded", json::array()}};
  struct Case {
    std::string name;
    std::string command;
    Config config;
    json args;
  };
  const Case cases[] = {
      {"commit, auto-detection off", "commit", config_only, {{"message", "m"}, {"selection", all}}},
      {"commit, empty name", "commit", empty_name, {{"message", "m"}, {"selection", all}}},
      {"sync, auto-detection off", "sync", config_only, {{"message", "m"}, {"selection", all}}},
      {"pull with a merge, auto-detection off", "merge_or_rebase", config_only, json::object()},
      {"pull with a merge, empty name", "merge_or_rebase", empty_name, json::object()},
      {"stash, empty name", "stash_save", empty_name, {{"message", "s"}}},
  };
  write_file(clones.mine / "README.md", "changed\n");
  write_file(clones.mine / "a.txt", "a\n");
  const std::string head = git_line(clones.mine, {"rev-parse", "HEAD"});
  const std::string origin = git_line(clones.origin, {"rev-parse", "main"});
  for (const auto& c : cases) {
    for (const auto& [key, value] : c.config) git_ok(clones.mine, {"config", key, value});
    const auto failed_before = count_events("op:failed");
    auto reply = h.call(c.command, git_args(c.args));
    ASSERT_FALSE(reply.ok) << c.name << ": " << reply.value.dump();
    const auto error = json::parse(reply.value.get<std::string>(), nullptr, false);
    EXPECT_EQ(error.value("message", ""), kIdentityText) << c.name << ": " << reply.value.dump();
    EXPECT_EQ(count_events("op:failed"), failed_before + 1) << c.name << ": the page's operation ends";
    EXPECT_EQ(git_line(clones.mine, {"rev-parse", "HEAD"}), head) << c.name;
    EXPECT_FALSE(fs::exists(clones.mine / ".git" / "MERGE_HEAD")) << c.name;
    EXPECT_EQ(git_line(clones.mine, {"stash", "list"}), "") << c.name;
    EXPECT_EQ(read_file(clones.mine / "README.md"), "changed\n") << c.name;
    for (const auto& [key, value] : c.config) git_ok(clones.mine, {"config", "--unset", key});
  }
  EXPECT_EQ(git_line(clones.origin, {"rev-parse", "main"}), origin) << "nothing was pushed";
  EXPECT_FALSE(fs::exists(home.path() / ".gitconfig")) << "no identity is written for the person";
  EXPECT_FALSE(fs::exists(home.path() / ".config" / "git"));
  auto users = git_run(clones.mine, {"config", "--get-regexp", "^user\\."});
  EXPECT_FALSE(users.has_value()) << (users ? users->stdout_text : "");
}

}  // namespace
}  // namespace tw2::commands::vcs::test
