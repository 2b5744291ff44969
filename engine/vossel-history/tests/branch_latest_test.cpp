/*
 * Checks how the latest revision of a branch is picked from the local head and the server's
 * answer, and which failures count as "no latest" instead of an error. Each row builds a fresh
 * Lookup around a fake server and store, arranges heads or failures, and then runs the coroutine
 * to its end. The first test covers the final choice, the other two the pair of raw values behind
 * it.
 */
#include "vossel/history/branch_latest.hpp"

#include <gtest/gtest.h>

#include "lookup_test_support.hpp"

namespace vossel::history {
namespace {

using namespace test;
using find::test::kMain;
using find::test::make_line;
using find::test::transport_error;
using error_set::KindId;


TEST(BranchLatest, ChoiceAsATable) {
  // The line runs from 1 to 10 inclusive, so index and number differ by one: trunk[4] is revision
  // 5, trunk[6] is 7 and trunk[9] is 10.
  const auto trunk = make_line(1, 10);
  const auto side = make_line(8, 9, trunk[6].id, 1);  // diverged from 7
  const Hash32 unknown{0xEE, 0xEE};
  struct Case {
    const char* name;
    LookupSides sides;
    bool with_remote;
    std::optional<Hash32> server;  // the server's latest; none: branch unknown there
    std::optional<Hash32> local;   // the local head; none: no record
    // Zero means that no latest was found, which is a successful result here and not an error.
    Hash32 expected;
    const char* log = nullptr;
    bool server_unlistable = false;
  };
  // With both sides known, the server wins only when it is ahead on the same line: server 10 over
  // local 5 gives 10. Server 5 under local 10, or a side line ending at 9, keeps the local 10.
  const Case cases[] = {
      {"local only never asks the server", kLocalOnly, true, trunk[9].id, trunk[4].id, trunk[4].id},
      {"remote only without a remote", kRemoteOnly, false, std::nullopt, trunk[9].id, Hash32{}},
      {"remote ahead on the same line", kBoth, true, trunk[9].id, trunk[4].id, trunk[9].id,
       "is ahead of local latest"},
      {"unpushed local revisions", kBoth, true, trunk[4].id, trunk[9].id, trunk[9].id},
      {"diverged lines", kBoth, true, side.back().id, trunk[9].id, trunk[9].id},
      {"both the same", kBoth, true, trunk[9].id, trunk[9].id, trunk[9].id},
      {"neither knows one", kBoth, true, std::nullopt, std::nullopt, Hash32{}},
      {"only the server knows one", kBoth, true, trunk[9].id, std::nullopt, trunk[9].id},
      {"a zero remote latest counts as absent", kBoth, true, Hash32{}, trunk[3].id, trunk[3].id},
      {"branch point not found falls back to local", kBoth, true, unknown, trunk[9].id, trunk[9].id,
       "falling back to local", true},
  };
  for (const auto& c : cases) {
    Lookup lookup(c.with_remote);
    // Both lines are held locally, so the comparison has the revisions it needs; the unknown hash
    // is the one that must be sought on the server, where listing fails.
    lookup.repo.store_locally(trunk);
    lookup.repo.store_locally(side);
    if (c.server) lookup.repo.server->set_branch(kMain, *c.server);
    if (c.local) lookup.repo.set_head(kMain, *c.local);
    if (c.server_unlistable) lookup.repo.server->fail_list(transport_error(KindId::Maintenance));
    vossel::testing::LogCapture logs(base::kLogInfo);
    auto latest = lookup.run(resolve_branch_latest_revision(lookup.repo.handle, kMain, c.sides));
    ASSERT_TRUE(latest.has_value()) << c.name << ": " << latest.error().display();
    EXPECT_EQ(*latest, c.expected) << c.name;
    if (c.log) {
      EXPECT_TRUE(log_has(logs.lines(), c.log)) << c.name;
    }
    if (!c.sides.remote) {
      EXPECT_EQ(lookup.repo.server->connects, 0) << c.name;
    }
    // Exactly one event per call, whatever was found. It repeats the sides that were asked for,
    // even in the row that has no remote to ask.
    EXPECT_EQ(lookup.lookup_events(),
              (std::vector<RevisionLookupEvent>{{find::test::kRepository, kMain, 2, 0, Hash32{}, c.sides.remote,
                                                 c.sides.local}}))
        << c.name;
  }
}

TEST(BranchLatest, RemoteFailuresAreReturnedAndOnlyNotFoundMeansAbsent) {
  const auto trunk = make_line(1, 3);
  enum class Stage { Acquire, Connect, Query };
  struct Case {
    const char* name;
    Stage stage;
    // Also selects the expectation: with a kind the call must fail with that kind, without one the
    // remote side must just be absent.
    std::optional<KindId> kind;  // none: the stage's not-found answer
    const char* context;
  };
  std::vector<Case> cases;
  for (KindId kind : find::test::kServerFailures) {
    cases.push_back({"acquiring", Stage::Acquire, kind, "connecting to the remote"});
    cases.push_back({"connecting to the service", Stage::Connect, kind, "loading remote branch latest"});
    cases.push_back({"asking for the branch", Stage::Query, kind, "loading remote branch latest"});
  }
  cases.push_back({"the server does not have the branch", Stage::Query, std::nullopt, nullptr});
  cases.push_back({"no remote configured", Stage::Acquire, std::nullopt, nullptr});
  for (const auto& c : cases) {
    Lookup lookup;
    lookup.repo.store_locally(trunk);
    lookup.repo.set_head(kMain, trunk[2].id);
    // The server does hold revision 2, so an absent remote latest in the result can only come from
    // the arranged answer.
    lookup.repo.server->set_branch(kMain, trunk[1].id);
    switch (c.stage) {
      case Stage::Acquire:
        lookup.fail_acquire(c.kind ? transport_error(*c.kind) : error_set::TransportError::make(error_set::NoRemote{}));
        break;
      // Dereferenced without a fallback, so a connect row must carry a kind; the two rows without
      // one use the other stages.
      case Stage::Connect: lookup.repo.server->fail_connect(transport_error(*c.kind)); break;
      case Stage::Query:
        lookup.repo.server->fail_branch_get(transport_error(c.kind.value_or(KindId::NotFound)));
        break;
    }
    auto pair = lookup.run(load_branch_latest_pair(lookup.repo.handle, kMain, kBoth));
    if (!c.kind) {
      ASSERT_TRUE(pair.has_value()) << c.name << ": " << pair.error().display();
      EXPECT_EQ(*pair, (BranchLatestPair{std::nullopt, trunk[2].id})) << c.name;
      // Rows without a kind have a null context, so they must leave before the context check
      // below.
      continue;
    }
    // The local head is readable in every row, yet a real remote failure is returned and not
    // hidden behind the local value.
    ASSERT_FALSE(pair.has_value()) << c.name << " " << error_set::kind_name(*c.kind);
    EXPECT_EQ(pair.error().kind(), *c.kind) << c.name;
    EXPECT_TRUE(find::test::has_context(pair.error(), c.context)) << c.name << ": " << pair.error().debug();
  }
}

TEST(BranchLatest, LocalFailuresAsATable) {
  const auto trunk = make_line(1, 3);
  struct Case {
    const char* name;
    std::optional<Hash32> server;
    storage::StoreError failure;
    bool fails;
    // The remote latest comes first and the local one second.
    BranchLatestPair expected;
  };
  // An overloaded store is an error unless a nonzero remote latest is there to answer with. Any
  // zero from the server counts as none, so that row fails as well, while the Oversized failure
  // merely leaves the local side empty.
  const Case cases[] = {
      {"overloaded store without a remote latest", std::nullopt, storage::StoreError::make(error_set::SlowDown{}),
       true, {}},
      {"overloaded store with a zero remote latest", Hash32{}, storage::StoreError::make(error_set::SlowDown{}),
       true, {}},
      {"overloaded store while the remote latest is known", trunk[1].id,
       storage::StoreError::make(error_set::SlowDown{}), false, {trunk[1].id, std::nullopt}},
      {"other store failures leave the local latest absent", std::nullopt,
       storage::StoreError::make(error_set::Oversized{"record"}), false, {}},
  };
  for (const auto& c : cases) {
    Lookup lookup;
    if (c.server) lookup.repo.server->set_branch(kMain, *c.server);
    // The head is recorded before reads start to fail, so an absent local latest is due to the
    // failure and not to a missing record.
    lookup.repo.set_head(kMain, trunk[2].id);
    lookup.fail_mutable_reads()->failure = c.failure;
    auto pair = lookup.run(load_branch_latest_pair(lookup.repo.handle, kMain, kBoth));
    if (c.fails) {
      ASSERT_FALSE(pair.has_value()) << c.name;
      EXPECT_TRUE(pair.error().is<error_set::SlowDown>()) << c.name;
      EXPECT_TRUE(find::test::has_context(pair.error(), "loading branch latest")) << c.name;
    } else {
      ASSERT_TRUE(pair.has_value()) << c.name << ": " << pair.error().display();
      EXPECT_EQ(*pair, c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace vossel::history
