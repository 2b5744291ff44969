// Two processes on one repository: the folder lock of the open makes a
// second process's writing call wait for the first one's to end, and a
// writer killed at any moment leaves a repository whose next open accepts it
// with anchors that name a complete revision.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "repository_fixture.hpp"
#include "stage_and_commit.hpp"
#include "vossel/repository/dump.hpp"
#include "vossel/testing/child_process.hpp"

namespace vossel::repository {
namespace {

namespace fs = std::filesystem;
using test::RepositoryCall;
using vossel::testing::ChildOptions;
using vossel::testing::ChildProcess;

constexpr const char* kRoleVariable = "VOSSEL_REPOSITORY_TEST_ROLE";
constexpr const char* kPathVariable = "VOSSEL_REPOSITORY_TEST_PATH";

// A writing call that holds the repository until the parent closes stdin.
int hold_repository() {
  state::test::CallContext call;
  auto outcome = call.run(run_repository_call("vossel::file::write", std::getenv(kPathVariable), CallForm::Writing, "{}",
                                               [](SharedRepository) -> asio::awaitable<CallOutcome> {
                                                 vossel::testing::tell_parent('h');
                                                 vossel::testing::wait_for_stdin_eof();
                                                 co_return CallOutcome{};
                                               }));
  (void)call.run(base::drain_background_tasks());
  return outcome.ok() ? 0 : 1;
}

const bool kHolderRole = vossel::testing::run_child_role(kRoleVariable, "holder", hold_repository);

// Creates a repository in "<path>/<round>" each time the parent says go,
// answering 'y' for a creation that succeeded and 'n' for one refused.
int create_in_rounds() {
  const fs::path base_folder = std::getenv(kPathVariable);
  state::test::CallContext call;
  call.context->local_only = true;
  char go;
  for (int round = 0; ::read(0, &go, 1) == 1; ++round) {
    auto outcome = call.run(repository::create({}, base_folder / std::to_string(round)));
    (void)call.run(base::drain_background_tasks());
    vossel::testing::tell_parent(outcome.ok() ? 'y' : 'n');
  }
  return 0;
}

const bool kRoundCreatorRole = vossel::testing::run_child_role(kRoleVariable, "round-creator", create_in_rounds);

// Stages the whole working copy and commits it.
int commit_with(state::test::CallContext& call, const fs::path& work, const char* message) {
  auto staged = call.run(file::stage(work, file::VosselFileStageArgs{{work.string()}, 1, 0}));
  if (staged.code != 0) return 3;
  error_set::free_error_record(staged);
  CallBody body = [message](SharedRepository repo) -> asio::awaitable<CallOutcome> {
    commit::CommitRequest request;
    request.message = message;
    auto committed = co_await commit::run_commit_in_filesystem_operation(
        repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions)));
    co_return outcome_of(committed);
  };
  auto outcome = call.run(run_repository_call("vossel::revision::commit", work, CallForm::Writing, "{}", body));
  return outcome.ok() ? 0 : 4;
}

// Commits with its stores kept open after the call (as the program keeps them
// through a flow of calls), says 'h', and on the parent's go commits again,
// answering 'y' when that commit succeeded.
int retain_and_commit() {
  const fs::path work = std::getenv(kPathVariable);
  state::test::CallContext call;
  call.context->store_retention = true;
  call.context->store_retention_seconds = 600;
  vossel::testing::write_file(work / "theirs.txt", "one");
  if (commit_with(call, work, "theirs one") != 0) return 5;
  vossel::testing::tell_parent('h');
  char go;
  if (::read(0, &go, 1) != 1) return 0;
  vossel::testing::write_file(work / "theirs.txt", "two");
  vossel::testing::tell_parent(commit_with(call, work, "theirs two") == 0 ? 'y' : 'n');
  return 0;
}

const bool kRetainerRole = vossel::testing::run_child_role(kRoleVariable, "retainer", retain_and_commit);

// Commits a file of its own once, then ends.
int commit_once() {
  const fs::path work = std::getenv(kPathVariable);
  vossel::testing::write_file(work / "theirs.txt", "from the other process");
  state::test::CallContext call;
  const int committed = commit_with(call, work, "theirs");
  (void)call.run(base::drain_background_tasks());
  return committed;
}

const bool kCommitterRole = vossel::testing::run_child_role(kRoleVariable, "committer", commit_once);

ChildOptions child(const char* role, const fs::path& work) {
  ChildOptions options;
  options.role_variable = kRoleVariable;
  options.role = role;
  options.env = {std::string(kPathVariable) + "=" + work.string()};
  return options;
}

TEST(CrossProcess, AWriterInAnotherProcessWaitsForTheFirstOneToFinish) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  fs::create_directories(work);
  ASSERT_TRUE(call.create(work).ok());
  ChildOptions options = child("holder", work);
  options.env.push_back("VOSSEL_GLOBAL_PATH=" + (call.dir / "global").string());
  ChildProcess holder(options);
  ASSERT_EQ(holder.read_char(), 'h');

  auto second = std::async(std::launch::async, [&] {
    return call.run(run_repository_call("vossel::file::stage", work, CallForm::Writing, "{}",
                                        [](SharedRepository) -> asio::awaitable<CallOutcome> { co_return CallOutcome{}; }));
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_TRUE(second.get().ok());
  (void)call.run(base::drain_background_tasks());
}

TEST(CrossProcess, ACommitAfterAnotherProcessCommittedBuildsOnItsRevision) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  fs::create_directories(work);
  ASSERT_TRUE(call.create(work).ok());
  vossel::testing::write_file(work / "mine.txt", "one");
  ASSERT_TRUE(test::stage_and_commit_all(call, work, "first"));
  ChildOptions options = child("committer", work);
  options.env.push_back("VOSSEL_GLOBAL_PATH=" + (call.dir / "global").string());
  ChildProcess committer(options);
  ASSERT_EQ(committer.wait(), 0);
  vossel::testing::write_file(work / "mine.txt", "two");
  auto third = test::stage_and_commit_all(call, work, "third");
  ASSERT_TRUE(third);
  auto anchor = call.with_repository<std::string>(work, [&](SharedRepository repo) -> asio::awaitable<std::string> {
    auto current = co_await poll_load_current_anchor(*repo);
    if (!current) co_return current.error().display();
    co_return current->anchor == third->revision ? std::string() : std::string("anchor is not the last commit");
  });
  EXPECT_EQ(anchor, "");
  (void)call.run(base::drain_background_tasks());
}

// What the next open finds: the anchored revision opens and its whole tree
// can be listed (the dump reads every node block of it).
std::string check_anchored_revision(RepositoryCall& call, const fs::path& work) {
  (void)call.events();
  auto dumped = call.run(dump(VosselRepositoryDumpArgs{}, work, {}));
  if (!dumped.ok()) return dumped.message.value_or("failed");
  (void)call.events();
  auto anchored = call.with_repository<std::string>(work, [](SharedRepository repo) -> asio::awaitable<std::string> {
    auto anchor = co_await load_current_anchor_state(*repo);
    if (!anchor) co_return anchor.error().display();
    co_return std::string();
  });
  return anchored;
}

// Two creations into one folder at the same moment, one in another process:
// at most one of them may report the repository made, the other meets it.
TEST(CrossProcess, OfTwoProcessesCreatingInOneFolderAtOnceOnlyOneSucceeds) {
  RepositoryCall call;
  call.call.context->local_only = true;
  const fs::path base_folder = call.dir / "targets";
  fs::create_directories(base_folder);
  ChildOptions options = child("round-creator", base_folder);
  options.env.push_back("VOSSEL_GLOBAL_PATH=" + (call.dir / "global").string());
  ChildProcess creator(options);
  // The two meet in the narrow gap between the last look and the folder
  // being made only now and then; enough rounds make it all but certain.
  int rounds = 200;
  if (const char* asked = std::getenv("VOSSEL_REPOSITORY_CREATION_ROUNDS")) rounds = std::atoi(asked);
  for (int round = 0; round < rounds; ++round) {
    const fs::path target = base_folder / std::to_string(round);
    ASSERT_TRUE(creator.write_char('g'));
    const bool mine = call.create(target).ok();
    (void)call.run(base::drain_background_tasks());
    const char theirs = creator.read_char();
    ASSERT_TRUE(theirs == 'y' || theirs == 'n') << "round " << round;
    EXPECT_TRUE(mine || theirs == 'y') << "round " << round << ": neither creation succeeded";
    EXPECT_FALSE(mine && theirs == 'y') << "round " << round << ": both creations reported the repository made";
  }
  creator.close_stdin();
  EXPECT_EQ(creator.wait(), 0);
  (void)call.events();
}

// A forced creation replaces the repository only when no other process works
// in it: neither a call running there nor stores kept open after one. Removed
// under them, the folder would vanish beneath that process, whose next writes
// would fail ("No such file or directory") or land in the new repository.
TEST(CrossProcess, AForcedCreationRefusesARepositoryAnotherProcessWorksIn) {
  for (const char* role : {"holder", "retainer"}) {
    SCOPED_TRACE(role);
    RepositoryCall call;
    const fs::path work = call.dir / "w";
    fs::create_directories(work);
    ASSERT_TRUE(call.create(work).ok());
    vossel::testing::write_file(work / "mine.txt", "one");
    ASSERT_TRUE(test::stage_and_commit_all(call, work, "first"));
    (void)call.run(base::drain_background_tasks());
    const std::string first_id = vossel::testing::read_file(work / ".vossel" / "id");
    ChildOptions options = child(role, work);
    options.env.push_back("VOSSEL_GLOBAL_PATH=" + (call.dir / "global").string());
    ChildProcess other(options);
    ASSERT_EQ(other.read_char(), 'h');

    call.call.context->filter_bypass = true;
    for (const bool dry_run : {true, false}) {
      SCOPED_TRACE(dry_run);
      call.call.context->dry_run = dry_run;
      auto refused = call.create(work);
      EXPECT_FALSE(refused.ok());
      EXPECT_EQ(refused.message.value_or(""), "the repository in " + work.string() +
                                                  " is in use by another process; let it finish before replacing it");
      EXPECT_EQ(vossel::testing::read_file(work / ".vossel" / "id"), first_id);
    }
    call.call.context->dry_run = false;
    // The other process goes on with the repository it had.
    if (std::string(role) == "retainer") {
      ASSERT_TRUE(other.write_char('g'));
      EXPECT_EQ(other.read_char(), 'y');
    }
    other.close_stdin();
    EXPECT_EQ(other.wait(), 0);
    EXPECT_EQ(check_anchored_revision(call, work), "");

    // Once it has let the repository go, the folder is free to replace.
    ASSERT_TRUE(call.create(work).ok());
    EXPECT_NE(vossel::testing::read_file(work / ".vossel" / "id"), first_id);
    (void)call.run(base::drain_background_tasks());
  }
}

TEST(CrossProcess, AWriterKilledAtAnyMomentLeavesAnOpenableRepository) {
  // Ten kills in CI; VOSSEL_REPOSITORY_KILL_ROUNDS asks for more.
  int rounds = 10;
  if (const char* asked = std::getenv("VOSSEL_REPOSITORY_KILL_ROUNDS")) rounds = std::atoi(asked);
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  fs::create_directories(work);
  ASSERT_TRUE(call.create(work).ok());
  std::mt19937 rng(4711);
  int commits_seen = 0;
  for (int round = 0; round < rounds; ++round) {
    ChildOptions options;
    options.exe = vossel::testing::test_program(VOSSEL_REPOSITORY_COMMIT_LOOP_CHILD);
    options.args = {work.string()};
    options.env.push_back("VOSSEL_GLOBAL_PATH=" + (call.dir / "global").string());
    ChildProcess writer(options);
    // Let at least one commit through now and then, then kill somewhere in
    // the middle of the next.
    if (round % 3 == 0) {
      ASSERT_EQ(writer.read_char(std::chrono::seconds(120)), 'c') << "round " << round;
      ++commits_seen;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 120));
    writer.kill_and_wait();
    EXPECT_EQ(check_anchored_revision(call, work), "") << "round " << round;
  }
  EXPECT_GT(commits_seen, 0);
}

}  // namespace
}  // namespace vossel::repository
