// The clone's storage sessions are shared only by calls that would open the
// very same session: one remote, one repository context, one caller.

#include <gtest/gtest.h>

#include <string>

#include "vossel/clone/clone_tree.hpp"
#include "vossel/state/testing/fragment_server.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::clone {
namespace {

// What the opener was really asked for. A lookup answered from the cache leaves both fields
// unchanged, which is how the tests tell reuse from a new session.
struct SessionCacheOpens {
  int count = 0;
  std::vector<state::RepositoryId> repositories;
};

class CloneSessionCacheTest : public ::testing::Test {
 protected:
  // Installs an opener that records each request and a second function that names the current
  // caller. Both capture the fixture, so TearDown has to remove them before it is destroyed.
  void SetUp() override {
    set_storage_session_opener(
        [this](const std::string&, const state::RepositoryId& repository)
            -> asio::awaitable<std::expected<std::shared_ptr<session::StorageSession>, error_set::TransportError>> {
          ++opens.count;
          opens.repositories.push_back(repository);
          co_return std::make_shared<state::testing::FragmentServer>(nullptr, repository);
        },
        [this](const std::string&) { return caller; });
  }
  void TearDown() override { set_storage_session_opener({}); }

  // Looks up a session for an id that differs only in its first byte. A failure is reported here
  // and gives null.
  std::shared_ptr<session::StorageSession> session_of(const std::string& remote, std::uint8_t repository_byte) {
    state::RepositoryId repository{};
    repository[0] = repository_byte;
    auto got = testing::run_await(get_remote_storage_session(remote, repository));
    EXPECT_TRUE(got) << (got ? "" : got.error().display());
    return got ? *got : nullptr;
  }

  SessionCacheOpens opens;
  // Read through the second function whenever the cache asks who is calling, so a test changes
  // identity by assigning to it.
  std::string caller = "alice at grpc://h";
};

TEST_F(CloneSessionCacheTest, SharedOnlyForTheSameRemoteRepositoryAndCaller) {
  // Held to the end of the test, so no later session can be given the same address and pass for
  // this one.
  auto first = session_of("grpc://h", 1);
  EXPECT_EQ(session_of("grpc://h", 1), first);
  EXPECT_EQ(opens.count, 1);

  // Another repository of the same remote: a session started for its context.
  auto other_repository = session_of("grpc://h", 2);
  EXPECT_NE(other_repository, first);
  ASSERT_EQ(opens.repositories.size(), 2u);
  EXPECT_EQ(opens.repositories[1][0], 2);

  EXPECT_NE(session_of("grpc://other", 1), first);

  // Someone else's call never borrows the session opened with alice's token.
  caller = "bob at grpc://h";
  auto bobs = session_of("grpc://h", 1);
  EXPECT_NE(bobs, first);
  // One open each for the first lookup, the second repository, the other remote and the second
  // caller.
  EXPECT_EQ(opens.count, 4);
  caller = "alice at grpc://h";
  // Opening a session for another caller did not push out the first one.
  EXPECT_EQ(session_of("grpc://h", 1), first);
  EXPECT_EQ(opens.count, 4);

  // Clearing makes the same key open again, though the old session is still alive in `first`.
  clear_storage_session_cache();
  EXPECT_NE(session_of("grpc://h", 1), first);
  EXPECT_EQ(opens.count, 5);
}

TEST_F(CloneSessionCacheTest, NoOpenerFailsAsNoRemote) {
  // Replaces the opener from SetUp with an empty one; the lookup has to return an error instead of
  // calling it.
  set_storage_session_opener({});
  auto got = testing::run_await(get_remote_storage_session("grpc://h", state::RepositoryId{}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display().find("No remote configured") != std::string::npos, true) << got.error().display();
}

}  // namespace
}  // namespace vossel::clone
