/*
 * Checks how the revision specifier of a history query is resolved. One test shows that the
 * placement flags of the current execution context pick the resolution mode. The other passes in a
 * resolver lambda that succeeds or fails on demand, so neither a store nor a server takes part,
 * and checks which error kind comes back and that the trace gathered so far is kept.
 */
#include "vossel/state/history_revision.hpp"

#include <gtest/gtest.h>

#include "state_test_support.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::state {
namespace {

using test::run_on_pool;

// Either local flag beats remote_only: {true, true, false} and {false, true, true} both give
// LocalOnly, and RemoteOnly comes out just where remote_only stands alone.
TEST(HistoryRevision, PlacementChoosesTheMode) {
  struct Case {
    bool local_only, remote_only, stay_local;
    ResolutionMode mode;
  } cases[] = {
      {false, false, false, ResolutionMode::LocalAndRemote}, {false, true, false, ResolutionMode::RemoteOnly},
      {true, false, false, ResolutionMode::LocalOnly},       {false, false, true, ResolutionMode::LocalOnly},
      {true, true, false, ResolutionMode::LocalOnly},        {false, true, true, ResolutionMode::LocalOnly},
  };
  for (const auto& c : cases) {
    auto context = std::make_shared<storage::ExecutionContext>();
    context->local_only = c.local_only;
    context->remote_only = c.remote_only;
    context->stay_local = c.stay_local;
    // The scope makes this context the current one until the iteration ends, so the check after
    // the loop runs with none installed.
    storage::ExecutionContextScope scope(context);
    EXPECT_EQ(history_resolution_mode(), c.mode) << c.local_only << c.remote_only << c.stay_local;
  }
  EXPECT_EQ(history_resolution_mode(), ResolutionMode::LocalAndRemote);  // no context
}

TEST(HistoryRevision, FailuresAreReportedInTheFileHistorySet) {
  Hash32 revision{};
  revision[0] = 7;
  // The inner lambda copies the revision, the failure and the flag, so a returned resolver does
  // not depend on the locals of this call.
  auto resolver = [&](StateErrorSet failure, bool succeed) -> RevisionSpecifierResolver {
    return [=](std::string_view, ResolutionMode) -> asio::awaitable<StateResult<Hash32>> {
      if (succeed) co_return revision;
      co_return std::unexpected(failure);
    };
  };
  auto resolved = run_on_pool(resolve_history_query_revision(resolver(internal_error("unused"), true), "main"));
  EXPECT_EQ(resolved.value(), revision);

  struct Case {
    const char* specifier;
    StateErrorSet failure;
    error_set::KindId kind;
  } cases[] = {
      {"main", StateErrorSet::make(error_set::NotAuthenticated{}), error_set::KindId::NotAuthenticated},
      {"main", StateErrorSet::make(error_set::NotAuthorized{}), error_set::KindId::NotAuthorized},
      {"no-such", StateErrorSet::make(error_set::BranchNotFound{"no-such"}), error_set::KindId::RevisionNotFound},
      {"#12", StateErrorSet::make(error_set::Disconnected{}), error_set::KindId::RevisionNotFound},
      {"", internal_error("bad specifier"), error_set::KindId::RevisionNotFound},
  };
  for (auto& c : cases) {
    // The failure gets a frame of its own before the lookup. The result must have exactly one
    // frame more, with the first one unchanged, so even a failure changed to another kind, such as
    // BranchNotFound to RevisionNotFound, has to carry its old trace along.
    auto failure = std::move(c.failure).context("looking it up");
    const auto frames = failure.trace().locations.size();
    const std::string first_file = failure.trace().locations.front().file;
    auto result = run_on_pool(resolve_history_query_revision(resolver(failure, false), c.specifier));
    ASSERT_FALSE(result) << c.specifier;
    EXPECT_EQ(result.error().kind(), c.kind) << c.specifier;
    const auto& trace = result.error().trace().locations;
    ASSERT_EQ(trace.size(), frames + 1) << c.specifier;
    EXPECT_EQ(std::string(trace.front().file), first_file);
    ASSERT_TRUE(trace.back().context);
    EXPECT_EQ(*trace.back().context, kResolvingHistoryRevision);
    // Holds for the last three rows. The error names the specifier as it was asked for, so "#12"
    // is reported although the resolver failed with Disconnected.
    if (const auto* missing = result.error().get_if<error_set::RevisionNotFound>()) {
      EXPECT_EQ(missing->inner.revision, c.specifier);
    }
  }
}

}  // namespace
}  // namespace vossel::state
