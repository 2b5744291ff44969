/*
 * Checks how a branch identifier is turned into its latest revision, once starting from the local
 * records and once by asking the server alone. Each test builds a fresh repository, plants a head
 * or metadata record or makes the fake server fail, runs one lookup to its end and inspects the
 * value or the error. A zero revision is a successful answer for a branch that has no revisions,
 * and it is kept apart from the not-found error. Where it matters, the server's request counter
 * shows that local records alone settled the question.
 */
#include "vossel/find/branch_head.hpp"

#include <gtest/gtest.h>

#include "find_test_support.hpp"

namespace vossel::find {
namespace {

using namespace test;

TEST(LoadBranchHead, ZeroBranchGivesZeroRevisionWithoutTouchingTheStore) {
  RepositoryHandle handle;  // no stores at all: any touch would crash
  auto head = run(load_branch_head(handle, BranchId{}));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, Hash32{});
}

TEST(LoadBranchHead, HeadRecordGivesItsRevision) {
  Repo repo;
  const Hash32 latest{0xAB, 0xCD};
  repo.set_head(kMain, latest);
  auto head = run(load_branch_head(repo.handle, kMain));
  ASSERT_TRUE(head.has_value()) << head.error().display();
  EXPECT_EQ(*head, latest);
  // A local head record settles the question by itself, so a request here would mean needless
  // traffic.
  EXPECT_EQ(repo.server->branch_gets, 0);
}

TEST(LoadBranchHead, KnownBranchWithoutHeadGivesZero) {
  Repo local_metadata;
  // A metadata record without a head record is enough to make the branch known, so the answer is
  // zero instead of an error.
  local_metadata.set_metadata(kMain);
  auto head = run(load_branch_head(local_metadata.handle, kMain));
  ASSERT_TRUE(head.has_value()) << head.error().display();
  EXPECT_EQ(*head, Hash32{});
  EXPECT_EQ(local_metadata.server->branch_gets, 0);

  Repo server_knows;
  // Nothing is recorded locally this time. The server's record, though its latest is zero, is what
  // makes the branch known.
  server_knows.server->set_branch(kMain, Hash32{});
  head = run(load_branch_head(server_knows.handle, kMain));
  ASSERT_TRUE(head.has_value()) << head.error().display();
  EXPECT_EQ(*head, Hash32{});
}

TEST(LoadBranchHead, UnknownBranchIsNotFound) {
  for (bool with_remote : {true, false}) {
    // Without a remote the handle has no connect function, so the error has to follow from the
    // local records alone. With one, the server holds no record of the branch either.
    Repo repo(with_remote);
    auto head = run(load_branch_head(repo.handle, kMain));
    ASSERT_FALSE(head.has_value());
    ASSERT_TRUE(head.error().is<error_set::BranchNotFound>()) << head.error().debug();
    EXPECT_EQ(head.error().display().find(branch::branch_hex(kMain)) != std::string::npos, true)
        << head.error().display();
  }
}

TEST(LoadBranchHead, ServerFailuresOfTheMetadataLookupReachTheCaller) {
  for (auto kind : kServerFailures) {
    Repo repo;
    repo.server->fail_branch_get(transport_error(kind));
    auto head = run(load_branch_head(repo.handle, kMain));
    ASSERT_FALSE(head.has_value());
    // The kind has to survive: a lost connection reported as a missing branch would mislead the
    // caller.
    EXPECT_EQ(head.error().kind(), kind) << head.error().debug();
  }
}

TEST(QueryRemoteBranch, RecordGivesTheServersLatest) {
  Repo repo;
  const Hash32 latest{7, 7, 7};
  repo.server->set_branch(kMain, latest);
  auto got = run(query_remote_branch(*repo.server, kRepository, kMain));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, latest);
}

TEST(QueryRemoteBranch, OnlyTheServersNotFoundMeansNotOnRemote) {
  Repo repo;
  auto missing = run(query_remote_branch(*repo.server, kRepository, kMain));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_not_on_remote(missing.error()));
  // The expected text is kMain in hex: its four set bytes, 4d 41 49 4e, then twelve zero bytes.
  EXPECT_NE(missing.error().display().find("4d41494e000000000000000000000000"), std::string::npos)
      << missing.error().display();

  for (auto kind : kServerFailures) {
    // One server serves all kinds in turn, so the failure set last has to be the one that answers.
    repo.server->fail_branch_get(transport_error(kind));
    auto failed = run(query_remote_branch(*repo.server, kRepository, kMain));
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(is_not_on_remote(failed.error()));
    EXPECT_EQ(failed.error().kind(), kind);
    EXPECT_TRUE(has_context(failed.error(), "querying the remote branch"));
    // 16 and 17 keep their client-interface codes.
    if (kind == error_set::KindId::NotAuthenticated) {
      EXPECT_EQ(failed.error().code(), 16);
    }
    if (kind == error_set::KindId::NotAuthorized) {
      EXPECT_EQ(failed.error().code(), 17);
    }
  }
}

TEST(QueryRemoteBranch, UnreachableServiceIsReported) {
  Repo repo;
  repo.server->fail_connect(transport_error(error_set::KindId::Disconnected));
  auto got = run(query_remote_branch(*repo.server, kRepository, kMain));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<error_set::Disconnected>());
  EXPECT_TRUE(has_context(got.error(), "Failed to connect to remote revision service"));
}

}  // namespace
}  // namespace vossel::find
