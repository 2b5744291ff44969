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
