// A commit stopped before git made it puts the index back on a volume that
// makes no second names for a file (FAT and exFAT refuse link(2) with
// EPERM): the files it staged are unstaged again and nothing is left in the
// git folder.
//
// link(2) of this test program is its own (below): while `refused_link` is
// set it fails with that errno, as such a volume does; git, a process of
// its own, is not touched by it.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "service_fixture.hpp"
#include "tw2/git_service/actions/commit.hpp"

namespace {
std::atomic<int> refused_link{0};
}  // namespace

extern "C" int link(const char* from, const char* to) noexcept {
  if (const int error = refused_link.load(); error != 0) {
    errno = error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
}

namespace tw2::git_service::test {
namespace {

struct RefusedLinks {
  explicit RefusedLinks(int error) { refused_link = error; }
  ~RefusedLinks() { refused_link = 0; }
  RefusedLinks(const RefusedLinks&) = delete;
  RefusedLinks& operator=(const RefusedLinks&) = delete;
};

struct CancelWhenStaged : RepoServiceHook {
  vcs::CancellationToken token;
  void at_commit_step(const fs::path&, CommitStep step) override {
    if (step == CommitStep::Staged) token.cancel();
  }
};

TEST(IndexPutBack, ACommitStoppedOnAVolumeWithoutLinksLeavesTheIndexAsItWas) {
  struct Case {
    const char* name;
    int error;
  };
  const Case cases[] = {{"refused as FAT refuses", EPERM}, {"not supported", EOPNOTSUPP}};
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  auto service = make_service(repo);
  write_file(repo / "staged.txt", "staged before\n");
  git_ok(repo, {"add", "staged.txt"});
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string added = "new-" + std::to_string(round) + ".txt";
    write_file(repo / "README.md", "edited " + std::to_string(round++) + "\n");
    write_file(repo / added, "new\n");
    const std::string index_before = git_line(repo, {"ls-files", "--stage"});
    auto hook = std::make_shared<CancelWhenStaged>();
    service->add_hook(hook);
    CommitRequest request;
    request.message = "change";
    request.paths = {"README.md", added};
    request.progress.cancel = hook->token;
    git::GitExpected<CommitOutcome> outcome;
    {
      const RefusedLinks refused(c.error);
      outcome = commit_changes_action(*service, request);
    }
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().get_if<vcs::vcs_errors::Cancelled>()) << outcome.error().display();
    EXPECT_EQ(git_line(repo, {"ls-files", "--stage"}), index_before);
    EXPECT_EQ(git_line(repo, {"diff", "--cached", "--name-only"}), "staged.txt") << "only the earlier staging stays";
    for (const auto& entry : fs::directory_iterator(repo / ".git"))
      EXPECT_FALSE(entry.path().filename().string().starts_with("index.")) << entry.path();
  }
}

}  // namespace
}  // namespace tw2::git_service::test
