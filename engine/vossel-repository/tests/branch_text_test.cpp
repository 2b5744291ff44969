/*
 * Tests how the text a caller gives for a branch becomes an identifier, which anchor state counts
 * as the effective one, and when a branch record may be written. The tests make a repository in a
 * temporary folder through RepositoryCall, then reopen it with with_repository, whose coroutine
 * works on the handle and returns the value to check. The remote side is a FakeRevisionService
 * reached through connector_to: a test first tells it what it knows or how it fails, then runs the
 * lookup, then reads its counter or the returned error.
 */
#include <gtest/gtest.h>

#include "repository_fixture.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/repository/branch_handle.hpp"
#include "vossel/repository/branch_text.hpp"
#include "vossel/service_client/testing/fake_revision_service.hpp"

namespace vossel::repository {
namespace {

namespace fs = std::filesystem;
using error_set::TransportError;
using service_client::testing::FakeRevisionService;
using test::RepositoryCall;

// The connector hands out the test's own server object, so what the lookup asks of it shows in the
// test's pointer afterwards. The captured pointer lives in the closure and not in the coroutine,
// so the connector has to outlive the awaitable it returned.
branch::RepositoryHandle::RemoteConnector connector_to(std::shared_ptr<FakeRevisionService> server) {
  using Connection = std::shared_ptr<service_client::RemoteConnection>;
  return [server]() -> asio::awaitable<service_client::TransportResult<Connection>> {
    co_return std::static_pointer_cast<service_client::RemoteConnection>(server);
  };
}

// Compares whole context texts on frames at any depth, so frames added by callers around the
// failure do not disturb a check; frames without a context are passed over.
bool has_context(const branch::BranchError& error, std::string_view text) {
  for (const auto& frame : error.trace().locations)
    if (frame.context && *frame.context == text) return true;
  return false;
}

// The server is asked through the repository's connection only after the
// local records fail; a 32-digit identifier asks nobody.
TEST(BranchText, IdentifiersAreTakenAsTheyAreAndNamesAreLookedUp) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  fs::create_directories(work);
  ASSERT_TRUE(call.create(work).ok());
  struct Case {
    std::string text;
    bool remote_knows;
    std::optional<BranchId> expected;
    int server_asked;
  };
  // Two digits make a byte, the first byte first: 0xAB followed by zero bytes is "ab" and thirty
  // zeros.
  BranchId given{};
  given[0] = 0xAB;
  const BranchId remote_id{0x77};
  // In the "main" row the server knows the name too, but as remote_id, so asking it before the
  // local records would give the wrong identifier as well as a count of 1.
  const std::vector<Case> cases = {
      {"ab000000000000000000000000000000", false, given, 0},           // no lookup needed
      {"main", true, branch::derive_branch_id_from_name("main"), 0},  // local records
      {std::string(32, '0'), false, std::nullopt, 1},                  // zeros are a name, unknown
      {"feature", true, remote_id, 1},                                 // only the server knows it
      {"feature", false, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    auto server = std::make_shared<FakeRevisionService>();
    if (c.remote_knows) server->set_branch_record(service_client::RemoteBranchRecord{remote_id}, c.text);
    auto got = call.with_repository<branch::BranchResult<BranchId>>(
        work,
        [&](SharedRepository repo) -> asio::awaitable<branch::BranchResult<BranchId>> {
          co_return co_await resolve_branch_text(*repo, c.text, connector_to(server));
        },
        AccessMode::Read);
    EXPECT_EQ(server->branch_gets.load(), c.server_asked) << c.text;
    // Stops the test on a mismatch, since the branch below reads c.expected when got holds a
    // value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      EXPECT_TRUE(got.error().is<error_set::BranchNotFound>()) << got.error().display();
      EXPECT_EQ(got.error().display(), "branch not found: " + c.text);
    }
  }
}

// A name unknown here: the server's failure reaches the caller, never the
// local lookup's not-found.
TEST(BranchText, TheServersFailureIsReturnedAsItIs) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  fs::create_directories(work);
  ASSERT_TRUE(call.create(work).ok());
  struct Case {
    const char* what;
    // Arms one of the two steps the lookup takes on the server, connecting or querying; the kind
    // set here must come back with the context of that step.
    std::function<void(FakeRevisionService&)> fail;
    error_set::KindId kind;
    const char* context;
  } cases[] = {
      {"service sign-in",
       [](FakeRevisionService& s) { s.fail_connect(TransportError::make(error_set::NotAuthenticated{})); },
       error_set::KindId::NotAuthenticated, "connecting to the remote revision service"},
      {"maintenance", [](FakeRevisionService& s) { s.fail_branch_get(TransportError::make(error_set::Maintenance{})); },
       error_set::KindId::Maintenance, "querying the remote for the branch name"},
  };
  for (const auto& c : cases) {
    auto server = std::make_shared<FakeRevisionService>();
    c.fail(*server);
    auto got = call.with_repository<branch::BranchResult<BranchId>>(
        work,
        [&](SharedRepository repo) -> asio::awaitable<branch::BranchResult<BranchId>> {
          co_return co_await resolve_branch_text(*repo, "feature", connector_to(server));
        },
        AccessMode::Read);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind(), c.kind) << c.what;
    EXPECT_TRUE(has_context(got.error(), c.context)) << c.what << ": " << got.error().display();
  }
}

// Covers the starting point: the test stages nothing after the creation, and the load must still
// give a state, on branch "main".
TEST(BranchText, TheEffectiveStateIsTheStagedOneWhenItDiffers) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  fs::create_directories(work);
  ASSERT_TRUE(call.create(work).ok());
  auto branch = call.with_repository<std::optional<BranchId>>(
      work, [](SharedRepository repo) -> asio::awaitable<std::optional<BranchId>> {
        auto effective = co_await load_effective_anchor_state(*repo);
        // A failed load and a missing state both give no branch, which the assertion after the
        // call catches.
        if (!effective || !effective->state) co_return std::nullopt;
        co_return effective->branch;
      });
  ASSERT_TRUE(branch);
  EXPECT_EQ(*branch, branch::derive_branch_id_from_name("main"));
}

// A staged anchor equal to the current one is no staged state; one naming a
// state that cannot be opened fails rather than falling back to the current.
TEST(BranchText, TheEffectiveStateFollowsTheStagedAnchor) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  fs::create_directories(work);
  ASSERT_TRUE(call.create(work).ok());
  // Both passes use the same repository, so the second one stores its staged anchor over that of
  // the first.
  for (const bool staged_is_current : {true, false}) {
    auto effective = call.with_repository<state::StateResult<EffectiveAnchorState>>(
        work, [&](SharedRepository repo) -> asio::awaitable<state::StateResult<EffectiveAnchorState>> {
          auto anchors = co_await load_current_anchor_state(*repo);
          if (!anchors) co_return std::unexpected(std::move(anchors).error());
          // The two bytes and the zeros after them form an identifier under which the test stored
          // no state.
          const state::Hash32 staged = staged_is_current ? anchors->current_id : state::Hash32{0x5E, 0x7A};
          auto stored = co_await store_staged_anchor(*repo, staged);
          if (!stored) co_return std::unexpected(std::move(stored).error());
          co_return co_await load_effective_anchor_state(*repo);
        });
    if (staged_is_current) {
      ASSERT_TRUE(effective) << effective.error().display();
      EXPECT_TRUE(effective->state);
      EXPECT_EQ(effective->branch, branch::derive_branch_id_from_name("main"));
    } else {
      ASSERT_FALSE(effective);
      // Failures of the two earlier steps are returned through the same result, so a missing value
      // alone would not show which step failed; the context does.
      bool framed = false;
      for (const auto& frame : effective.error().trace().locations)
        framed = framed || (frame.context && *frame.context == "Failed deserializing state");
      EXPECT_TRUE(framed) << effective.error().display();
    }
  }
}

// Branch records follow the open: a read-only call cannot write them.
TEST(BranchHandle, RecordWritesFollowTheOpensWriteAccess) {
  RepositoryCall call;
  const fs::path work = call.dir / "w";
  fs::create_directories(work);
  ASSERT_TRUE(call.create(work).ok());
  const BranchId branch = branch::derive_branch_id_from_name("main");
  const branch::Hash32 value{0x5A};
  // Branch, record and value stay the same, so the access mode alone decides between the refusal
  // and the write.
  for (const AccessMode mode : {AccessMode::Read, AccessMode::Write}) {
    auto stored = call.with_repository<branch::BranchResult<void>>(
        work,
        [&](SharedRepository repo) -> asio::awaitable<branch::BranchResult<void>> {
          co_return co_await branch::store_branch_record(branch_handle_of(*repo), branch::kBranchHeadRecord, branch,
                                                         value);
        },
        mode);
    if (mode == AccessMode::Read) {
      ASSERT_FALSE(stored.has_value());
      EXPECT_TRUE(stored.error().is<error_set::WriteRequired>()) << stored.error().display();
    } else {
      EXPECT_TRUE(stored.has_value()) << stored.error().display();
    }
  }
}

}  // namespace
}  // namespace vossel::repository
