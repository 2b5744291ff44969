/*
 * Exercises taking back a branch that was created in a linked repository. Each test sets up an
 * in-process fake server, wraps it in a repository handle whose connect hands out that same
 * server, runs the removal to its end and then reads the fake's branches and its delete counter.
 * The branch has to be looked up before it is deleted, so a failed connect or lookup must leave
 * the counter at zero.
 */
#include "vossel/merge_start/link_branch_removal.hpp"

#include <gtest/gtest.h>

#include "vossel/service_client/testing/fake_revision_service.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::merge_start {
namespace {

using service_client::testing::FakeRevisionService;
using vossel::testing::has_context;
using vossel::testing::run_await;

constexpr branch::BranchId kMade{0x5A, 0x01};

// The connect callback keeps a shared pointer to the server, so the handle may be a temporary
// while the test goes on reading the same fake afterwards.
branch::RepositoryHandle linked_on(const std::shared_ptr<FakeRevisionService>& server) {
  branch::RepositoryHandle linked;
  linked.id = branch::RepositoryId{0x1B};
  linked.connect = [server]()
      -> asio::awaitable<branch::TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
    co_return std::static_pointer_cast<service_client::RemoteConnection>(server);
  };
  return linked;
}

TEST(RemoveCreatedLinkBranch, DeletesTheBranchTheServerHas) {
  auto server = std::make_shared<FakeRevisionService>();
  server->set_branch(kMade, branch::Hash32{7});
  auto removed = run_await(remove_created_link_branch(linked_on(server), kMade));
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(server->branch_deletes.load(), 1);
  EXPECT_FALSE(server->branch_record(kMade).has_value());
}

// Each failure names its step, and nothing is deleted without the lookup.
TEST(RemoveCreatedLinkBranch, EachFailureNamesItsStep) {
  const struct {
    const char* name;
    std::function<void(FakeRevisionService&)> arrange;
    const char* context;
  } cases[] = {
      {"branch missing", [](FakeRevisionService&) {}, "branch missing on remote"},
      {"service unreachable",
       [](FakeRevisionService& s) {
         // The branch exists in this case, so the failure can come only from the connection and
         // not from a branch the server lacks.
         s.set_branch(kMade, branch::Hash32{7});
         s.fail_connect(service_client::TransportError::make(error_set::Disconnected{}));
       },
       "Failed to connect to remote revision service"},
  };
  for (const auto& c : cases) {
    auto server = std::make_shared<FakeRevisionService>();
    c.arrange(*server);
    auto removed = run_await(remove_created_link_branch(linked_on(server), kMade));
    ASSERT_FALSE(removed) << c.name;
    EXPECT_TRUE(has_context(removed.error(), c.context)) << c.name << ": " << removed.error().debug();
    EXPECT_EQ(server->branch_deletes.load(), 0) << c.name;
  }
  // The same setup as the first case, run again for the error's type, which the table's context
  // check leaves open.
  auto server = std::make_shared<FakeRevisionService>();
  auto missing = run_await(remove_created_link_branch(linked_on(server), kMade));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error_set::BranchNotFound>());
}

// The server's answer stays below the missing branch's one context.
TEST(RemoveCreatedLinkBranch, AMissingBranchKeepsTheServersAnswer) {
  auto server = std::make_shared<FakeRevisionService>();
  server->fail_branch_get(service_client::TransportError::make(error_set::NotFound{}).context("answering BranchGet"));
  auto missing = run_await(remove_created_link_branch(linked_on(server), kMade));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error_set::BranchNotFound>()) << missing.error().display();
  std::vector<std::string> contexts;
  for (const auto& frame : missing.error().trace().locations)
    if (frame.context) contexts.emplace_back(*frame.context);
  // Contexts run from the innermost outward: the server's own first, then the one the removal
  // adds. Comparing the whole list also fails if that second context were added twice.
  EXPECT_EQ(contexts, (std::vector<std::string>{"answering BranchGet", "branch missing on remote"}));
  EXPECT_EQ(server->branch_deletes.load(), 0);
}

}  // namespace
}  // namespace vossel::merge_start
