// A push while another process commits to the same working copy: the two
// meet on the repository's folder lock and the push's compare-and-swap of
// the local latest, and whatever their order, the other process's commit is
// never lost: a later push publishes it and a second working copy syncs it.

#include <gtest/gtest.h>

#include <cstdlib>

#include "server_copies_fixture.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/base/shutdown.hpp"
#include "vossel/testing/child_process.hpp"
#include "vossel/testing/kill_rounds.hpp"

namespace vossel::client::test {
namespace {

constexpr const char* kPushCommitRole = "VOSSEL_PUSH_COMMIT_ROLE";
constexpr const char* kPushCommitWork = "VOSSEL_PUSH_COMMIT_WORK";
constexpr const char* kPushCommitFile = "VOSSEL_PUSH_COMMIT_FILE";

// The other process: one file written, staged and committed offline.
[[maybe_unused]] const bool kPushCommitChild = vossel::testing::run_child_role(kPushCommitRole, "commit", [] {
  const char* work_text = std::getenv(kPushCommitWork);
  const char* file = std::getenv(kPushCommitFile);
  if (work_text == nullptr || file == nullptr) return 10;
  const fs::path work = work_text;
  vossel::testing::write_file(work / file, std::string("committed by the other process: ") + file);
  VosselGlobals globals = globals_for(work.string(), "tester");
  globals.local = 1;
  vossel::testing::tell_parent('s');
  VosselCall staged = file::stage(globals, file::VosselFileStageArgs{{work.string()}, 1, 0}, std::nullopt);
  if (staged.wait() != 0) return 11;
  VosselCall committed = revision::commit(globals, revision::VosselRevisionCommitArgs{.message = file}, std::nullopt);
  if (committed.wait() != 0) return 12;
  // A program ends the engine in order: the commit's stores are flushed in
  // the background after its call reported.
  vossel::base::shutdown_vossel_runtime();
  return 0;
});

struct PushWhileCommit : ServerCopies {
  Ran push(const fs::path& work) {
    return run([&](VosselEventCallback cb) { return branch::push(online(work), branch::VosselBranchPushArgs{"", 0}, cb); });
  }
};

TEST_F(PushWhileCommit, TheOtherProcesssCommitIsNeverLost) {
  vossel::testing::write_file(a / "a.txt", "round 0");
  commit_everything(a, "first");
  ASSERT_EQ(push(a).status, 0);

  const int rounds = vossel::testing::kill_rounds(3);
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE(round);
    vossel::testing::write_file(a / "a.txt", "round " + std::to_string(round));
    commit_everything(a, "round " + std::to_string(round));
    const std::string file = "other-" + std::to_string(round) + ".txt";
    vossel::testing::ChildOptions options;
    options.role_variable = kPushCommitRole;
    options.role = "commit";
    options.env = {std::string(kPushCommitWork) + "=" + a.string(), std::string(kPushCommitFile) + "=" + file};
    vossel::testing::ChildProcess other(options);
    // The push starts once the other process is about to commit.
    ASSERT_EQ(other.read_char(), 's');
    const Ran pushed = push(a);
    EXPECT_EQ(pushed.status, 0) << pushed.message();
    ASSERT_EQ(other.wait(), 0) << "the other process's commit failed";
  }
  // Whatever the order was, one more push publishes everything committed.
  const Ran last = push(a);
  ASSERT_EQ(last.status, 0) << last.message();
  const Ran synced = run([&](VosselEventCallback cb) { return revision::sync(online(b), {}, cb); });
  ASSERT_EQ(synced.status, 0) << synced.message();
  EXPECT_EQ(vossel::testing::read_file(b / "a.txt"), "round " + std::to_string(rounds));
  for (int round = 1; round <= rounds; ++round) {
    const std::string file = "other-" + std::to_string(round) + ".txt";
    EXPECT_EQ(vossel::testing::read_file(b / file), "committed by the other process: " + file) << file;
    EXPECT_EQ(vossel::testing::read_file(a / file), "committed by the other process: " + file) << file;
  }
}

}  // namespace
}  // namespace vossel::client::test
