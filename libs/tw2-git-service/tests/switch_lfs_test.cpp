#include <gtest/gtest.h>

#include <stdlib.h>

#include "service_fixture.hpp"
#include "tw2/git_service/actions/switch_branch.hpp"

namespace tw2::git_service::test {
namespace {

// Keeps checkouts from downloading LFS content while it lives, so only an
// explicit fetch can bring objects in.
struct SkipSmudge {
  SkipSmudge() { ::setenv("GIT_LFS_SKIP_SMUDGE", "1", 1); }
  ~SkipSmudge() { ::unsetenv("GIT_LFS_SKIP_SMUDGE"); }
};

TEST(SwitchLfs, TheChangedFilesLfsContentIsFetchedBeforeTheCheckout) {
  TempDir tmp;
  const fs::path seed = make_repo(tmp.path() / "seed");
  git_ok(seed, {"checkout", "-q", "-b", "assets"});
  git_ok(seed, {"lfs", "track", "*.bin"});
  write_file(seed / "a,b.bin", std::string(5000, 'a'));
  write_file(seed / "keep.bin", std::string(6000, 'k'));
  commit_all(seed, "lfs content");
  git_ok(seed, {"checkout", "-q", "main"});
  const fs::path origin = tmp.path() / "origin.git";
  git_ok(tmp.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
  git_ok(seed, {"remote", "add", "origin", origin.string()});
  git_ok(seed, {"push", "-q", "origin", "main", "assets"});
  git_ok(tmp.path(), {"clone", "-q", origin.string(), "work"});
  const fs::path work = tmp.path() / "work";
  const std::string pointer = git_ok(seed, {"cat-file", "-p", "assets:keep.bin"});
  const auto at = pointer.find("oid sha256:");
  ASSERT_NE(at, std::string::npos) << pointer;
  const std::string oid = pointer.substr(at + 11, 64);
  const fs::path object = work / ".git/lfs/objects" / oid.substr(0, 2) / oid.substr(2, 2) / oid;
  ASSERT_FALSE(fs::exists(object));

  auto service = make_service(work);
  SkipSmudge skip;
  auto outcome = switch_branch_action(*service, git::ProgressRelay{}, "origin/assets", true);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(git_line(work, {"symbolic-ref", "--short", "HEAD"}), "assets");
  EXPECT_TRUE(fs::exists(object));
  // The checkout itself left pointers: the content came from the prefetch.
  EXPECT_TRUE(read_file(work / "keep.bin").starts_with("version https://git-lfs"));
}

}  // namespace
}  // namespace tw2::git_service::test
