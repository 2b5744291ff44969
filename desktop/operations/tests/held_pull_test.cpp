// A pull cancelled through its operation while git writes the working tree:
// git is held inside the smudge filter of the last file the fast-forward
// writes, after the files before it, and the operation is cancelled there.
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "git_cancel_fixture.hpp"

namespace tw2::operations::test {
namespace {

struct HeldPullTest : GitCancelBase {};

TEST_F(HeldPullTest, APullCancelledWhileGitWritesLeavesEverythingAsBefore) {
  const fs::path seed = make_repo(tmp.path() / "seed");
  write_file(seed / "notes.txt", "one\n");
  commit_all(seed, "notes");
  const fs::path bare = make_bare_clone(seed, tmp.path() / "origin.git");
  root = tmp.path() / "mine";
  git_ok(tmp.path(), {"clone", "-q", bare.string(), root.string()});
  other = tmp.path() / "other";
  git_ok(tmp.path(), {"clone", "-q", bare.string(), other.string()});
  write_file(other / "notes.txt", "two\n");
  write_file(other / "upstream.txt", "upstream\n");
  write_file(other / "dir" / "deep" / "new.txt", "new\n");
  write_file(other / "z-held.txt", "held\n");
  commit_all(other, "upstream");
  git_ok(other, {"push", "-q", "origin", "main"});
  git_ok(root, {"fetch", "-q", "origin"});
  make_cancel_case_dirty(root);

  const fs::path tell = tmp.path() / "tell.fifo", never = tmp.path() / "never.fifo";
  ASSERT_EQ(::mkfifo(tell.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
  write_file(root / ".git" / "info" / "attributes", "z-held.txt filter=hold\n");
  git_ok(root, {"config", "filter.hold.smudge", "echo $PPID > '" + tell.string() + "'; cat '" + never.string() + "'"});
  repos->add_git(kGitProject, "", root);
  ASSERT_TRUE(projects::rescan_changes_state(*repos->projects[kGitProject][""].git, {}));
  const std::string before = snapshot();

  auto pulled = std::async(std::launch::async, [&] {
    MergeOrRebaseArgs a;
    a.project_id = kGitProject;
    return cancel_error_of(merge_or_rebase_operation(env, a));
  });
  {
    std::ifstream told(tell);  // opens once git is inside the filter
    int git_pid = 0;
    told >> git_pid;
    ASSERT_GT(git_pid, 0);
  }
  ASSERT_TRUE(fs::exists(root / "dir" / "deep" / "new.txt")) << "git was writing";
  const auto running = h.operations->list();
  ASSERT_EQ(running.size(), 1u);
  ASSERT_TRUE(h.operations->cancel(running[0].id));
  const auto error = pulled.get();
  ASSERT_TRUE(error);
  const auto reply = nlohmann::json::parse(*error, nullptr, false);
  EXPECT_TRUE(reply.is_object() && reply.value("category", "") == "cancelled") << *error;
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(root / "dir"));
  EXPECT_FALSE(fs::exists(root / "z-held.txt"));
  EXPECT_TRUE(h.operations->list().empty());
  EXPECT_EQ(op_events().back(), "op:failed");
}

}  // namespace
}  // namespace tw2::operations::test
