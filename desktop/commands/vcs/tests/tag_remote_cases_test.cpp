#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace tag_remote_cases {

void install_pre_receive(const fs::path& bare, const std::string& body) {
  const auto hook = bare / "hooks" / "pre-receive";
  write_file(hook, "#!/bin/sh\n" + body);
  fs::permissions(hook, fs::perms::owner_all);
}

// Once the local step is done it stands: a remote that refuses the push
// fails the command with the tag change made here, and the history is not
// reloaded. Without an "origin" nothing is pushed at all.
TEST_F(VcsCommandTest, ATagChangeStandsWhenOriginRefusesIt) {
  const auto head = git_line(clones.mine, {"rev-parse", "HEAD"});
  git_ok(clones.mine, {"tag", "old"});
  git_ok(clones.mine, {"push", "-q", "origin", "refs/tags/old"});
  install_pre_receive(clones.origin, "echo refused >&2\nexit 1\n");

  const auto refused = h.error("create_tag", git_args({{"name", "v1"}, {"commitId", head}}));
  EXPECT_EQ(json::parse(refused, nullptr, false).value("category", ""), "push_rejection") << refused;
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "refs/tags/v1"}), head) << "the local tag stays";
  EXPECT_FALSE(git_run(clones.origin, {"rev-parse", "--verify", "-q", "refs/tags/v1"}).has_value());

  const auto before = event_names().size();
  const auto undeleted = h.error("delete_tag", git_args({{"name", "old"}}));
  EXPECT_EQ(json::parse(undeleted, nullptr, false).value("category", ""), "push_rejection") << undeleted;
  EXPECT_FALSE(git_run(clones.mine, {"rev-parse", "--verify", "-q", "refs/tags/old"}).has_value())
      << "the local deletion stays";
  const auto names = event_names();
  const std::vector<std::string> later(names.begin() + static_cast<std::ptrdiff_t>(before), names.end());
  EXPECT_EQ(std::count(later.begin(), later.end(), "vcs://state/history"), 0);

  git_ok(clones.mine, {"remote", "rename", "origin", "upstream"});
  EXPECT_EQ(h.ok("create_tag", git_args({{"name", "v2"}, {"commitId", head}})), json(nullptr));
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "refs/tags/v2"}), head);
  EXPECT_FALSE(git_run(clones.origin, {"rev-parse", "--verify", "-q", "refs/tags/v2"}).has_value())
      << "only a remote named origin receives tags";
}

// An "origin" that cannot be read is not a missing one: the command fails
// with the local tag change made, and nothing is answered as pushed.
TEST_F(VcsCommandTest, ATagChangeFailsWhenOriginCannotBeRead) {
  const auto bin = clones.tmp.path() / "bin";
  fs::create_directories(bin);
  write_file(bin / "git", "#!/bin/sh\n"
                          "for a; do [ \"$a\" = remote ] && { echo 'fatal: bad config line 1' >&2; exit 128; }; done\n"
                          "exec '" + git::test::git_config()->git_path.string() + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  auto config = std::make_shared<git::GitRunnerConfig>(*git::test::git_config());
  config->git_path = bin / "git";
  ASSERT_TRUE(h.context.registry->remove(kGitProject));
  auto p = std::make_shared<OpenProject>();
  p->id = kGitProject;
  p->root = clones.mine;
  p->kind = ProjectKind::Git;
  p->name = "Game";
  p->git_handles = git::GitRunnerHandles::create(config);
  h.context.registry->insert_if_absent(p);

  const auto head = git_line(clones.mine, {"rev-parse", "HEAD"});
  const auto failed = h.error("create_tag", git_args({{"name", "v1"}, {"commitId", head}}));
  EXPECT_NE(failed.find("bad config line 1"), std::string::npos) << failed;
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "refs/tags/v1"}), head) << "the local tag stays";
  EXPECT_FALSE(git_run(clones.origin, {"rev-parse", "--verify", "-q", "refs/tags/v1"}).has_value());
}

// A remote hook that declines a push is answered with what the hook said, for
// a tag push as for a branch push.
TEST_F(VcsCommandTest, ADeclinedPushCarriesTheHooksReason) {
  install_pre_receive(clones.origin, "echo 'pushes are frozen until Monday' >&2\nexit 1\n");
  const std::string expected = "The server rejected the push: pushes are frozen until Monday";
  const auto head = git_line(clones.mine, {"rev-parse", "HEAD"});
  const auto tag = json::parse(h.error("create_tag", git_args({{"name", "v1"}, {"commitId", head}})), nullptr, false);
  EXPECT_EQ(tag.value("category", ""), "push_rejection") << tag.dump();
  EXPECT_NE(tag.dump().find(expected), std::string::npos) << tag.dump();

  clones.commit(clones.mine, {{"m.txt", "m"}}, "mine");
  const auto branch = json::parse(h.error("push", git_args()), nullptr, false);
  EXPECT_EQ(branch.value("category", ""), "push_rejection") << branch.dump();
  EXPECT_NE(branch.dump().find(expected), std::string::npos) << branch.dump();
  EXPECT_EQ(git_line(clones.origin, {"rev-parse", "main"}), head) << "the remote kept its branch";
}

// Cancelling the operation stops the push of the tag to "origin".
TEST_F(VcsCommandTest, CancellingATagOperationStopsItsPush) {
  const auto ready = clones.tmp.path() / "hook-ready";
  const auto release = clones.tmp.path() / "hook-release";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // Held open for reading and writing (and not inherited by git), neither
  // end of the hook ever blocks on opening; the hook waits until
  // `release_fd` is closed.
  const int ready_fd = ::open(ready.c_str(), O_RDWR | O_CLOEXEC);
  const int release_fd = ::open(release.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(ready_fd, 0);
  ASSERT_GE(release_fd, 0);
  // The hook holds the release end open before it says it is there.
  install_pre_receive(clones.origin, "exec 3<'" + release.string() + "'\necho go > '" + ready.string() +
                                         "'\ncat <&3 >/dev/null\n");

  const auto head = git_line(clones.mine, {"rev-parse", "HEAD"});
  auto reply = std::async(std::launch::async,
                          [&] { return h.call("create_tag", git_args({{"name", "v1"}, {"commitId", head}})); });
  cancel_once_ready(ready_fd, "the push reached the remote's hook");
  const auto r = reply.get();
  ::close(release_fd);
  ::close(ready_fd);
  EXPECT_FALSE(r.ok) << r.value.dump();
  EXPECT_NE(r.value.dump().find("cancel"), std::string::npos) << r.value.dump();
  EXPECT_EQ(git_line(clones.mine, {"rev-parse", "refs/tags/v1"}), head) << "the local tag stays";
}

// A tag on a commit that origin lacks sends the commit along; what git
// reports while it does reaches the operation.
TEST_F(VcsCommandTest, ATagPushReportsItsProgress) {
  const auto id = clones.commit(clones.mine, {{"p.txt", "p\n"}}, "not on origin yet");
  EXPECT_EQ(h.ok("create_tag", git_args({{"name", "v1"}, {"commitId", id}})), json(nullptr));
  EXPECT_EQ(git_line(clones.origin, {"rev-parse", "refs/tags/v1"}), id);
  std::vector<std::string> updates;
  for (const auto& e : h.events())
    if (e.name == "op:progress") updates.push_back(e.payload.dump());
  ASSERT_FALSE(updates.empty());
  EXPECT_TRUE(std::any_of(updates.begin(), updates.end(),
                          [](const std::string& u) { return u.find("objects") != std::string::npos; }))
      << updates.front();
}

}  // namespace tag_remote_cases
}  // namespace tw2::commands::vcs::test
