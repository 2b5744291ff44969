/*
 * Checks how failures from the transport and branch layers turn into branch errors: which kind
 * survives, what text is displayed, and which contexts and trace locations are added. Most tests
 * build an error directly and hand it to a conversion function; one loads a record from a
 * repository fixture, so the id text is checked on that path too. The expected texts for a missing
 * id rest on one shared helper, so changing its bytes means changing those strings as well.
 */
#include "vossel/branch/branch_errors.hpp"

#include <gtest/gtest.h>

#include "branch_test_fixture.hpp"
#include "vossel/branch/branch_remote.hpp"

namespace vossel::branch {
namespace {

using error_set::TransportError;
using test::BranchRepo;
using test::context_count;
using test::has_context;
using test::run_await;

// Sixteen bytes of 0xAB, printed as "ab" sixteen times. The letters matter: an id made of decimal
// digits alone would look the same in upper and lower case.
BranchId all_ab_branch() {
  BranchId id;
  id.fill(0xAB);
  return id;
}

TEST(BranchErrors, KindCodes) {
  // An internal error reports the largest 32-bit value, which keeps it apart from the small codes
  // below.
  EXPECT_EQ(branch_error_kind_code(BranchError::internal("x")), 0xFFFFFFFFu);
  EXPECT_EQ(branch_error_kind_code(BranchError::make(error_set::NotAuthorized{})), 17u);
  EXPECT_EQ(branch_error_kind_code(BranchError::make(error_set::NotAuthenticated{})), 16u);
  EXPECT_EQ(branch_error_kind_code(BranchError::make(error_set::BranchNotFound{"x"})), 87u);
  // 16 and 17 are the codes just checked for NotAuthenticated and NotAuthorized, so being unknown
  // and being refused both count as access failures.
  EXPECT_TRUE(is_access_failure(16));
  EXPECT_TRUE(is_access_failure(17));
  EXPECT_FALSE(is_access_failure(28));
}

TEST(BranchErrors, BranchNotFoundIdIsLowerCaseHex) {
  BranchRepo repo;
  // The fresh repository holds no head for this branch, so the load fails and the error must spell
  // out the id it was asked for.
  auto missing = run_await(load_branch_record(repo.handle, kBranchHeadRecord, all_ab_branch()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "branch not found: abababababababababababababababab");
}

TEST(BranchErrors, RemoteInfoConversion) {
  const BranchId id = all_ab_branch();
  // NotFound carries no id, so the conversion replaces it with BranchNotFound and takes the id
  // from its second argument.
  auto not_found = remote_branch_info_error_into_branch_error(TransportError::make(error_set::NotFound{}), id);
  ASSERT_TRUE(not_found.is<error_set::BranchNotFound>());
  EXPECT_EQ(not_found.display(), "branch not found: abababababababababababababababab");
  // A single location is expected here, unlike the two that convert_branch_info_error leaves on an
  // Internal at the end of this file.
  EXPECT_EQ(not_found.trace().locations.size(), 1u);

  auto disconnected = remote_branch_info_error_into_branch_error(TransportError::make(error_set::Disconnected{}), id);
  ASSERT_TRUE(disconnected.is<error_set::Disconnected>());
  // A kind that passes through carries the context twice, while the Internal below carries it once
  // and also shows it in front of its message.
  EXPECT_EQ(context_count(disconnected, "Failed to get information from remote"), 2u);

  auto foreign = remote_branch_info_error_into_branch_error(TransportError::internal("socket closed"), id);
  ASSERT_TRUE(foreign.is<error_set::Internal>());
  EXPECT_EQ(context_count(foreign, "Failed to get information from remote"), 1u);
  EXPECT_EQ(foreign.display(), "Failed to get information from remote: socket closed");
}

// NotFound and NoRemote become a success holding an empty optional; the other kinds in the table
// stay errors, keep their kind and gain the step name as context. Callers therefore have two
// layers to test: the expected for failure, then the optional for absence.
TEST(BranchErrors, OptionalRemoteStepPassesEveryFailureButNotFound) {
  struct Case {
    TransportError error;
    bool absent;
  } cases[] = {
      {TransportError::make(error_set::NotFound{}), true},
      {TransportError::make(error_set::NoRemote{}), true},
      {TransportError::make(error_set::NotAuthenticated{}), false},
      {TransportError::make(error_set::NotAuthorized{}), false},
      {TransportError::make(error_set::Disconnected{}), false},
      {TransportError::make(error_set::Maintenance{}), false},
      {TransportError::make(error_set::SlowDown{}), false},
  };
  for (const auto& c : cases) {
    // Copies the error out of the const case, so the original is still there for the messages and
    // the kind comparison after the move.
    std::expected<int, TransportError> failed = std::unexpected(c.error);
    auto step = optional_remote_step(std::move(failed), "loading the remote branch");
    if (c.absent) {
      ASSERT_TRUE(step.has_value()) << c.error.display();
      EXPECT_FALSE(step->has_value());
    } else {
      ASSERT_FALSE(step.has_value()) << c.error.display();
      EXPECT_EQ(step.error().kind(), c.error.kind());
      EXPECT_TRUE(has_context(step.error(), "loading the remote branch"));
    }
  }
  auto ok = optional_remote_step(std::expected<int, TransportError>(5), "x");
  // Both layers are checked before the double dereference: *ok is the optional and **ok is the
  // value.
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, 5);
}

TEST(BranchErrors, RemoteQueryConversionKeepsSignInKinds) {
  const BranchId id = all_ab_branch();
  auto absent = remote_branch_query_error_into_branch_error(TransportError::make(error_set::NotFound{}), id,
                                                            "querying the remote branch");
  EXPECT_EQ(absent.display(), "branch not found: abababababababababababababababab");
  auto login = remote_branch_query_error_into_branch_error(TransportError::make(error_set::NotAuthenticated{}), id,
                                                           "querying the remote branch");
  ASSERT_TRUE(login.is<error_set::NotAuthenticated>());
  // The step name sits on the last trace location, while the kind stays NotAuthenticated so that a
  // caller can still branch on it.
  EXPECT_EQ(*login.trace().locations.back().context, "querying the remote branch");
  auto outage = remote_branch_query_error_into_branch_error(TransportError::make(error_set::Maintenance{}), id,
                                                            "querying the remote branch");
  EXPECT_TRUE(outage.is<error_set::Maintenance>());
}

TEST(BranchErrors, BranchInfoConversion) {
  // The name inside BranchNotFound must survive the conversion. Here the context goes only on the
  // trace and leaves the displayed text alone, whereas for an Internal it is put in front of the
  // text.
  auto missing = convert_branch_info_error(BranchError::make(error_set::BranchNotFound{"feature"}));
  ASSERT_TRUE(missing.is<error_set::BranchNotFound>());
  EXPECT_EQ(missing.display(), "branch not found: feature");
  EXPECT_EQ(*missing.trace().locations.back().context, "resolving branch info");

  auto foreign = convert_branch_info_error(BranchError::internal("disk on fire"));
  ASSERT_TRUE(foreign.is<error_set::Internal>());
  EXPECT_EQ(foreign.display(), "resolving branch info: disk on fire");

  // An Internal keeps its one shared source, it is not wrapped twice.
  BranchError inner = BranchError::internal("inner");
  // Taken before inner is moved from. Comparing pointers rather than texts shows that the same
  // source object is carried over, not an equal copy.
  const auto* source = inner.source();
  auto twice = convert_branch_info_error(std::move(inner));
  EXPECT_EQ(twice.source(), source);
  // One location from making the error and one from converting it.
  EXPECT_EQ(twice.trace().locations.size(), 2u);
  EXPECT_EQ(BranchInfoError::make(error_set::NotFound{}).source(), nullptr);
}

}  // namespace
}  // namespace vossel::branch
