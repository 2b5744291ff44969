// Every lookup that may ask the revision service, against every way the
// service can fail: the failure reaches the caller (never "absent" or "no
// such branch"), and only the service's real not-found answer means the
// branch is not there.

#include <gtest/gtest.h>

#include "branch_test_fixture.hpp"
#include "vossel/branch/branch_metadata_load.hpp"
#include "vossel/branch/branch_remote.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::branch {
namespace {

using error_set::KindId;
using error_set::TransportError;
using test::BranchRepo;
using test::run_await;

// Neither stored locally nor registered with the fake service in these tests, so a lookup by this
// id has no local answer to fall back on.
constexpr BranchId kFailuresBranch{0xFA, 0x11};

// Pairs an injected error with the kind the caller is expected to see. The two can differ:
// NotConnected goes in and Internal comes out.
struct RemoteFailure {
  const char* what;
  TransportError error;
  KindId kind;
};

std::vector<RemoteFailure> remote_failures() {
  return {
      {"disconnected", TransportError::make(error_set::Disconnected{}), KindId::Disconnected},
      // The service's error set has no NotConnected: it arrives as Internal
      // carrying the kind's text, and passes through as that.
      {"not connected", TransportError::make(error_set::NotConnected{"fake://revisions"}), KindId::Internal},
      {"maintenance", TransportError::make(error_set::Maintenance{}), KindId::Maintenance},
      {"slow down", TransportError::make(error_set::SlowDown{}), KindId::SlowDown},
      {"not authenticated (16)", TransportError::make(error_set::NotAuthenticated{}), KindId::NotAuthenticated},
      {"not authorized (17)", TransportError::make(error_set::NotAuthorized{}), KindId::NotAuthorized},
  };
}

// The awaitable is built by the caller but does not start until it is awaited, so setting the
// context here, before run_await, is early enough for its whole body to run remote-only.
template <class T>
T remote_only(asio::awaitable<T> aw) {
  auto context = std::make_shared<storage::ExecutionContext>();
  context->remote_only = true;
  // The scope lasts until run_await has the result, so the flag does not reach lookups made after
  // this call.
  storage::ExecutionContextScope scope(context);
  return run_await(std::move(aw));
}

// Where the failure is injected: the service's branch query, or reaching
// the service at all.
enum class FailAt { Query, Connect };

// Sets exactly one of the two failures. Both are kept in the fake server, so the fixture's own
// connect_failure stays empty and the handle's connect function still hands the server out.
void inject(BranchRepo& repo, FailAt at, const TransportError& error) {
  if (at == FailAt::Query)
    repo.server->fail_branch_get(error);
  else
    repo.server->fail_connect(error);
}

// Six failures at two points make 12 rounds, and each round runs seven lookups against a
// repository of its own. The part after the loops reuses one repository, where the service works
// and simply knows no branch.
TEST(RemoteLookupFailures, PassThroughEveryLookupAndOnlyNotFoundIsAbsence) {
  for (const FailAt at : {FailAt::Query, FailAt::Connect}) {
    for (const RemoteFailure& f : remote_failures()) {
      // The same assertions run in all 12 rounds, so this label is what tells which failure and
      // which point a message belongs to.
      SCOPED_TRACE(std::string(f.what) + (at == FailAt::Query ? " at the query" : " at the connection"));
      // The name "topic" is known nowhere locally, so every lookup asks the
      // service.
      {
        BranchRepo repo;
        inject(repo, at, f.error);
        auto resolved = run_await(resolve_branch_reference(repo.handle, "topic"));
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().kind(), f.kind) << resolved.error().display();
        // The service's own text has to survive inside the longer message. It is searched for
        // rather than compared, because the lookup may put words of its own around it.
        EXPECT_NE(resolved.error().display().find(TransportError(f.error).display()), std::string::npos)
            << resolved.error().display();
      }
      {
        BranchRepo repo;
        inject(repo, at, f.error);
        auto info = run_await(get_remote_branch_info(repo.handle, kFailuresBranch));
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().kind(), f.kind) << info.error().display();
      }
      {
        BranchRepo repo;
        inject(repo, at, f.error);
        auto metadata = run_await(load_branch_metadata(repo.handle, kFailuresBranch));
        ASSERT_FALSE(metadata);
        EXPECT_EQ(metadata.error().kind(), f.kind) << metadata.error().display();
      }
      {
        BranchRepo repo;
        inject(repo, at, f.error);
        // The result holds a bool or an error, which keeps "not present" apart from "could not
        // ask". Folding the error into false would make an outage look like a missing branch.
        auto present = run_await(branch_value_present(repo.handle, kFailuresBranch, kBranchMetadataRecord));
        ASSERT_FALSE(present) << "an outage is no missing branch";
        EXPECT_EQ(present.error().kind(), f.kind) << present.error().display();
      }
      {
        BranchRepo repo;
        inject(repo, at, f.error);
        // A free name is a success holding an empty optional, so a failure must come back as an
        // error. Otherwise a caller could take a name that the service already knows.
        auto free = run_await(check_branch_name_free(repo.handle, "topic", kFailuresBranch));
        ASSERT_FALSE(free) << "an outage never makes a name free";
        EXPECT_EQ(free.error().kind(), f.kind) << free.error().display();
      }
      {
        BranchRepo repo;
        inject(repo, at, f.error);
        auto mixed = run_await(load_branch_head_and_metadata(repo.handle, "topic"));
        ASSERT_FALSE(mixed);
        EXPECT_EQ(mixed.error().kind(), f.kind) << mixed.error().display();
      }
      {
        BranchRepo repo;
        inject(repo, at, f.error);
        auto far = remote_only(load_branch_head_and_metadata(repo.handle, "topic"));
        ASSERT_FALSE(far);
        // Remote-only mode is held to less than the lookup above: the kind may differ from the
        // expected one, but it must not be BranchNotFound, and the service's text must still be
        // there.
        EXPECT_FALSE(far.error().is<error_set::BranchNotFound>()) << far.error().display();
        EXPECT_NE(far.error().display().find(error_set::TransportError(f.error).display()), std::string::npos)
            << far.error().display();
      }
    }
  }

  // The service's not-found answer: the branch is not there.
  BranchRepo repo;
  // No failure is injected from here on, so one repository can serve every lookup: the calls just
  // ask, and the answer stays not-found.
  auto resolved = run_await(resolve_branch_reference(repo.handle, "topic"));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().display(), "branch not found: topic");
  auto info = run_await(get_remote_branch_info(repo.handle, kFailuresBranch));
  ASSERT_FALSE(info);
  // A lookup by id has no name to show, so the message carries the hex id; the lookups by name
  // show "topic".
  EXPECT_EQ(info.error().display(), "branch not found: " + branch_hex(kFailuresBranch));
  // Here absence is an ordinary false. value() would throw if the call had returned an error
  // instead.
  EXPECT_FALSE(run_await(branch_value_present(repo.handle, kFailuresBranch, kBranchMetadataRecord)).value());
  auto metadata = run_await(load_branch_metadata(repo.handle, kFailuresBranch));
  ASSERT_FALSE(metadata);
  EXPECT_TRUE(metadata.error().is<error_set::BranchNotFound>()) << metadata.error().display();
  auto free = run_await(check_branch_name_free(repo.handle, "topic", kFailuresBranch));
  ASSERT_TRUE(free) << free.error().display();
  // The outer result says the question was answered; the empty optional inside says that no branch
  // holds the name.
  EXPECT_FALSE(free->has_value());
  auto far = remote_only(load_branch_head_and_metadata(repo.handle, "topic"));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().display(), "branch not found: topic");
}

}  // namespace
}  // namespace vossel::branch
