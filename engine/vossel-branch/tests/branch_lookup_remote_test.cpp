#include <gtest/gtest.h>

#include "branch_test_fixture.hpp"
#include "vossel/branch/branch_remote.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::branch {
namespace {

using error_set::TransportError;
using service_client::RemoteBranchRecord;
using test::BranchRepo;
using test::has_context;
using test::run_await;

constexpr BranchId kLookupRemoteBranch{0xEE, 0x01};
constexpr BranchId kLookupLocalBranch{0x10, 0x01};

// Runs `aw` inside an execution context with the given placement flags.
template <class T>
T run_in_context(asio::awaitable<T> aw, bool local_only, bool remote_only) {
  auto context = std::make_shared<storage::ExecutionContext>();
  context->local_only = local_only;
  context->remote_only = remote_only;
  storage::ExecutionContextScope scope(context);
  return run_await(std::move(aw));
}

TEST(ResolveBranchReference, ZeroIdIsLookedUpAsAName) {
  BranchRepo repo;
  const std::string zero(32, '0');
  repo.put_claim(zero, kLookupLocalBranch);
  EXPECT_EQ(run_await(resolve_branch_reference(repo.handle, zero)).value(), kLookupLocalBranch);
  EXPECT_EQ(run_await(resolve_branch_reference(repo.handle, branch_hex(kLookupRemoteBranch))).value(), kLookupRemoteBranch);
}

TEST(ResolveBranchReference, OfflineDerivedIdIsClaimed) {
  BranchRepo repo(/*with_remote=*/false);
  const BranchId derived = derive_branch_id_from_name("topic");
  EXPECT_FALSE(run_await(resolve_branch_reference(repo.handle, "topic")).has_value());
  repo.put(kBranchHeadRecord, derived, Hash32{0x31});
  EXPECT_EQ(run_await(resolve_branch_reference(repo.handle, "topic")).value(), derived);
  EXPECT_EQ(repo.claim("topic"), derived);  // the next lookup is local
}

TEST(ResolveBranchReference, RemoteAnswerIsRemembered) {
  BranchRepo repo;
  repo.server->set_branch_record(RemoteBranchRecord{kLookupRemoteBranch, Hash32{0x41}, Hash32{0x42}}, "shared");
  EXPECT_EQ(run_await(resolve_branch_reference(repo.handle, "shared")).value(), kLookupRemoteBranch);
  EXPECT_EQ(repo.claim("shared"), kLookupRemoteBranch);
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kLookupRemoteBranch), Hash32{0x42});
  const int asked = repo.server->branch_gets.load();
  EXPECT_EQ(run_await(resolve_branch_reference(repo.handle, "shared")).value(), kLookupRemoteBranch);
  EXPECT_EQ(repo.server->branch_gets.load(), asked);

  // A local metadata record is settled, then replaced by the server's.
  repo.server->set_branch_record(RemoteBranchRecord{kLookupLocalBranch, Hash32{0x51}, Hash32{0x52}}, "mine");
  repo.put(kBranchMetadataRecord, kLookupLocalBranch, Hash32{0x53});
  EXPECT_EQ(run_await(resolve_branch_reference(repo.handle, "mine")).value(), kLookupLocalBranch);
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kLookupLocalBranch), Hash32{0x52});
  EXPECT_EQ(repo.claim("mine"), kLookupLocalBranch);

  // A server record without metadata has nothing to remember: the local
  // metadata record is kept, the name still claimed.
  const BranchId bare{0x10, 0x02};
  const Hash32 kept = repo.blob("bare");
  repo.put(kBranchMetadataRecord, bare, kept);
  repo.server->set_branch_record(RemoteBranchRecord{bare, Hash32{0x61}, Hash32{}}, "bare");
  EXPECT_EQ(run_await(resolve_branch_reference(repo.handle, "bare")).value(), bare);
  EXPECT_EQ(repo.record(kBranchMetadataRecord, bare), kept);
  EXPECT_EQ(repo.claim("bare"), bare);
}

TEST(ResolveBranchReference, ServerFailuresPassThrough) {
  struct Case {
    const char* what;
    std::function<void(BranchRepo&)> fail;
    error_set::KindId kind;
    const char* context;
  } cases[] = {
      {"connection refused", [](BranchRepo& r) { *r.connect_failure = TransportError::make(error_set::Disconnected{}); },
       error_set::KindId::Disconnected, "connecting to the remote"},
      {"service sign-in",
       [](BranchRepo& r) { r.server->fail_connect(TransportError::make(error_set::NotAuthenticated{})); },
       error_set::KindId::NotAuthenticated, "connecting to the remote revision service"},
      {"maintenance", [](BranchRepo& r) { r.server->fail_branch_get(TransportError::make(error_set::Maintenance{})); },
       error_set::KindId::Maintenance, "querying the remote for the branch name"},
      {"slow down", [](BranchRepo& r) { r.server->fail_branch_get(TransportError::make(error_set::SlowDown{})); },
       error_set::KindId::SlowDown, "querying the remote for the branch name"},
      {"not authorized",
       [](BranchRepo& r) { r.server->fail_branch_get(TransportError::make(error_set::NotAuthorized{})); },
       error_set::KindId::NotAuthorized, "querying the remote for the branch name"},
  };
  for (const auto& c : cases) {
    BranchRepo repo;
    c.fail(repo);
    auto resolved = run_await(resolve_branch_reference(repo.handle, "topic"));
    ASSERT_FALSE(resolved) << c.what;
    EXPECT_EQ(resolved.error().kind(), c.kind) << c.what;
    EXPECT_TRUE(has_context(resolved.error(), c.context)) << c.what;
  }
  // A branch placed here by its derived id resolves while the server is down.
  BranchRepo down;
  down.server->fail_branch_get(TransportError::make(error_set::Disconnected{}));
  down.put(kBranchHeadRecord, derive_branch_id_from_name("topic"), Hash32{0x31});
  EXPECT_EQ(run_await(resolve_branch_reference(down.handle, "topic")).value(), derive_branch_id_from_name("topic"));
}

// An unclaimed name whose derived id has a head here (an archived branch
// keeps its head): the server's branch of that name wins; only an
// unreachable server lets the derived id answer.
TEST(ResolveBranchReference, ServerNameBeforeDerivedId) {
  const BranchId derived = derive_branch_id_from_name("topic");
  struct Case {
    const char* what;
    std::function<void(BranchRepo&)> setup;
    std::optional<BranchId> expected;  // none: NotAuthenticated
  } cases[] = {
      {"server knows the name",
       [](BranchRepo& r) {
         r.server->set_branch_record(RemoteBranchRecord{kLookupRemoteBranch, Hash32{0x41}, Hash32{0x42}}, "topic");
       },
       kLookupRemoteBranch},
      {"server does not know it", [](BranchRepo&) {}, derived},
      {"server down", [](BranchRepo& r) { r.server->fail_branch_get(TransportError::make(error_set::Disconnected{})); },
       derived},
      {"not signed in",
       [](BranchRepo& r) { r.server->fail_branch_get(TransportError::make(error_set::NotAuthenticated{})); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BranchRepo repo;
    repo.put(kBranchHeadRecord, derived, Hash32{0x31});
    c.setup(repo);
    auto resolved = run_await(resolve_branch_reference(repo.handle, "topic"));
    if (c.expected) {
      ASSERT_TRUE(resolved) << resolved.error().display();
      EXPECT_EQ(*resolved, *c.expected);
      EXPECT_EQ(repo.claim("topic"), c.expected);
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_TRUE(resolved.error().is<error_set::NotAuthenticated>()) << resolved.error().display();
      EXPECT_TRUE(has_context(resolved.error(), "querying the remote for the branch name"));
      EXPECT_EQ(repo.claim("topic"), std::nullopt);
    }
  }
}

// The server's answer alone, remembered nowhere; an all-zero id or no
// remote is no branch.
TEST(FindRemoteBranchByName, AsksTheServerAndWritesNothing) {
  BranchRepo repo;
  repo.server->set_branch_record(RemoteBranchRecord{kLookupRemoteBranch, Hash32{0x41}, Hash32{0x42}}, "shared");
  repo.server->set_branch_record(RemoteBranchRecord{BranchId{}, Hash32{0x43}, Hash32{0x44}}, "zero");
  EXPECT_EQ(run_await(find_remote_branch_by_name(repo.handle, "shared")).value(), kLookupRemoteBranch);
  EXPECT_EQ(repo.claim("shared"), std::nullopt);
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kLookupRemoteBranch), Hash32{});
  EXPECT_EQ(run_await(find_remote_branch_by_name(repo.handle, "zero")).value(), std::nullopt);
  EXPECT_EQ(run_await(find_remote_branch_by_name(repo.handle, "nowhere")).value(), std::nullopt);
  BranchRepo offline(/*with_remote=*/false);
  EXPECT_EQ(run_await(find_remote_branch_by_name(offline.handle, "shared")).value(), std::nullopt);
}

TEST(LoadBranchHeadAndMetadata, Modes) {
  BranchRepo repo;
  repo.make_branch(kLookupLocalBranch, "main", Hash32{0x61});
  repo.server->set_branch_record(RemoteBranchRecord{kLookupRemoteBranch, Hash32{0x71}, Hash32{0x72}}, "far");

  auto mixed = run_await(load_branch_head_and_metadata(repo.handle, "main"));
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(mixed->found);
  EXPECT_FALSE(mixed->name_stale);
  EXPECT_EQ(mixed->id, kLookupLocalBranch);
  EXPECT_EQ(mixed->latest, Hash32{0x61});
  EXPECT_EQ(mixed->metadata, repo.record(kBranchMetadataRecord, kLookupLocalBranch));

  auto local = run_in_context(load_branch_head_and_metadata(repo.handle, "main"), true, false);
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->found);
  EXPECT_EQ(local->latest, Hash32{0x61});
  auto local_far = run_in_context(load_branch_head_and_metadata(repo.handle, "far"), true, false);
  ASSERT_FALSE(local_far);
  EXPECT_TRUE(local_far.error().is<error_set::BranchNotFound>());
  EXPECT_EQ(repo.server->branch_gets.load(), 0);
  auto local_id = run_in_context(load_branch_head_and_metadata(repo.handle, branch_hex(kLookupRemoteBranch)), true, false);
  ASSERT_FALSE(local_id);
  EXPECT_TRUE(has_context(local_id.error(), "loading branch metadata locally"));

  auto remote = run_in_context(load_branch_head_and_metadata(repo.handle, "far"), false, true);
  ASSERT_TRUE(remote);
  EXPECT_FALSE(remote->found);
  EXPECT_EQ(remote->id, kLookupRemoteBranch);
  EXPECT_EQ(remote->latest, Hash32{0x71});
  ASSERT_TRUE(remote->remote.has_value());
  auto remote_missing = run_in_context(load_branch_head_and_metadata(repo.handle, "nowhere"), false, true);
  ASSERT_FALSE(remote_missing);
  EXPECT_EQ(remote_missing.error().display(), "branch not found: nowhere");
  repo.server->fail_branch_get(TransportError::make(error_set::NotAuthenticated{}));
  auto remote_login = run_in_context(load_branch_head_and_metadata(repo.handle, "far"), false, true);
  ASSERT_FALSE(remote_login);
  EXPECT_TRUE(remote_login.error().is<error_set::NotAuthenticated>());
  EXPECT_TRUE(has_context(remote_login.error(), "querying branch on remote"));
  repo.server->fail_branch_get(TransportError::make(error_set::Disconnected{}));
  auto remote_down = run_in_context(load_branch_head_and_metadata(repo.handle, "far"), false, true);
  ASSERT_FALSE(remote_down);
  EXPECT_EQ(remote_down.error().display(), "Failed to get information from remote: Disconnected from server");
  repo.server->fail_branch_get(std::nullopt);

  // Mixed: a name only the server knows is found there and remembered.
  auto far = run_await(load_branch_head_and_metadata(repo.handle, "far"));
  ASSERT_TRUE(far);
  EXPECT_EQ(far->id, kLookupRemoteBranch);
  EXPECT_EQ(repo.claim("far"), kLookupRemoteBranch);
}

TEST(LoadBranchHeadAndMetadata, HeadWithoutMetadataAndStaleNames) {
  BranchRepo repo(/*with_remote=*/false);
  repo.put(kBranchHeadRecord, kLookupLocalBranch, Hash32{0x81});
  auto bare = run_await(load_branch_head_and_metadata(repo.handle, branch_hex(kLookupLocalBranch)));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->found);
  EXPECT_EQ(bare->latest, Hash32{0x81});

  // The metadata calls the branch "old", whose claim now names another branch.
  repo.put(kBranchMetadataRecord, kLookupLocalBranch, repo.blob("old"));
  repo.put_claim("old", kLookupRemoteBranch);
  auto stale = run_await(load_branch_head_and_metadata(repo.handle, branch_hex(kLookupLocalBranch)));
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->found);
  EXPECT_TRUE(stale->name_stale);
  EXPECT_EQ(stale->latest, Hash32{0x81});
}

// Asking the server alone: what it answers for a name or an id, what counts
// as no branch, which failures keep their kind, and that nothing of the
// answer is remembered here.
TEST(FindBranchOnRemote, AsATable) {
  const RemoteBranchRecord far{kLookupRemoteBranch, Hash32{0x91}, Hash32{0x92}};
  struct Case {
    const char* what;
    std::function<void(BranchRepo&)> setup;
    std::string reference;
    std::optional<error_set::KindId> kind;  // none: the server's record of `far`
    const char* context = nullptr;
  } cases[] = {
      {"by name", [&](BranchRepo& r) { r.server->set_branch_record(far, "far"); }, "far", std::nullopt},
      {"by id", [&](BranchRepo& r) { r.server->set_branch_record(far); }, branch_hex(kLookupRemoteBranch),
       std::nullopt},
      {"unknown name", [](BranchRepo&) {}, "far", error_set::KindId::BranchNotFound},
      {"deleted there",
       [&](BranchRepo& r) {
         RemoteBranchRecord gone = far;
         gone.deleted = true;
         r.server->set_branch_record(gone);
       },
       branch_hex(kLookupRemoteBranch), error_set::KindId::BranchNotFound},
      {"all-zero id",
       [](BranchRepo& r) { r.server->set_branch_record(RemoteBranchRecord{BranchId{}, Hash32{1}, Hash32{2}}, "far"); },
       "far", error_set::KindId::BranchNotFound},
      {"server in maintenance",
       [&](BranchRepo& r) {
         r.server->set_branch_record(far, "far");
         r.server->fail_branch_get(TransportError::make(error_set::Maintenance{}));
       },
       "far", error_set::KindId::Maintenance, "querying branch on remote"},
      {"not signed in",
       [&](BranchRepo& r) { r.server->fail_connect(TransportError::make(error_set::NotAuthenticated{})); }, "far",
       error_set::KindId::NotAuthenticated, "Failed to connect to remote revision service"},
      {"connection refused",
       [](BranchRepo& r) { *r.connect_failure = TransportError::make(error_set::Disconnected{}); }, "far",
       error_set::KindId::Disconnected, "connecting to the remote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BranchRepo repo;
    c.setup(repo);
    auto found = run_await(find_branch_on_remote(repo.handle, c.reference));
    if (!c.kind) {
      ASSERT_TRUE(found) << found.error().display();
      EXPECT_EQ(*found, far);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().kind(), *c.kind) << found.error().display();
      if (c.context) {
        EXPECT_TRUE(has_context(found.error(), c.context)) << found.error().display();
      }
      if (*c.kind == error_set::KindId::BranchNotFound) {
        EXPECT_EQ(found.error().display(), "branch not found: " + c.reference);
      }
    }
    EXPECT_EQ(repo.claim("far"), std::nullopt);
    EXPECT_EQ(repo.record(kBranchMetadataRecord, kLookupRemoteBranch), Hash32{});
  }
  BranchRepo offline(/*with_remote=*/false);
  auto none = run_await(find_branch_on_remote(offline.handle, "far"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "branch not found: far");
}

TEST(BranchNameChecks, AsATable) {
  const BranchId kNew{0xA0};
  const BranchId kHolder{0xA1};
  const BranchId kGone{0xA2};
  struct Case {
    const char* what;
    std::function<void(BranchRepo&)> setup;
    std::optional<std::optional<BranchId>> expected;  // none: BranchAlreadyExists
  } cases[] = {
      {"free name", [](BranchRepo&) {}, std::optional<BranchId>()},
      {"claimed by the same id", [&](BranchRepo& r) { r.put_claim("topic", kNew); }, std::optional<BranchId>(kNew)},
      {"held by a live branch", [&](BranchRepo& r) { r.make_branch(kHolder, "topic"); }, std::nullopt},
      {"stale local mapping", [&](BranchRepo& r) { r.put_claim("topic", kGone); }, std::optional<BranchId>(kGone)},
      {"held on the server",
       [&](BranchRepo& r) { r.server->set_branch_record(RemoteBranchRecord{kHolder, Hash32{1}, Hash32{2}}, "topic"); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    BranchRepo repo;
    c.setup(repo);
    auto free = run_await(check_branch_name_free(repo.handle, "topic", kNew));
    if (c.expected) {
      ASSERT_TRUE(free) << c.what << ": " << free.error().display();
      EXPECT_EQ(*free, *c.expected) << c.what;
    } else {
      ASSERT_FALSE(free) << c.what;
      EXPECT_EQ(free.error().display(), "Branch topic already exists, use switch instead") << c.what;
    }
  }
}

TEST(BranchNameChecks, RecheckIdAndRollback) {
  const BranchId kNew{0xB0};
  BranchRepo repo;
  EXPECT_EQ(run_await(check_name_still_free(repo.handle, kNew, "topic")).value(), std::nullopt);
  repo.put_claim("topic", BranchId{0xB1});
  EXPECT_EQ(run_await(check_name_still_free(repo.handle, kNew, "topic")).value(), BranchId{0xB1});  // stale
  repo.make_branch(BranchId{0xB1}, "topic");
  EXPECT_FALSE(run_await(check_name_still_free(repo.handle, kNew, "topic")).has_value());

  vossel::testing::LogCapture log;
  auto unclaimed = run_await(check_branch_id_unclaimed(repo.handle, BranchId{0xB1}, "topic"));
  ASSERT_FALSE(unclaimed);
  EXPECT_EQ(log.count("Branch ID b1000000000000000000000000000000 already exists under name 'topic'"), 1u);
  EXPECT_TRUE(run_await(check_branch_id_unclaimed(repo.handle, kNew, "topic")));
  EXPECT_TRUE(run_await(check_branch_id_unclaimed(repo.handle, kNew, "never-heard-of")));

  repo.put(kBranchMetadataRecord, kNew, Hash32{0xC1});
  run_await(rollback_branch_metadata(repo.handle, kNew, Hash32{0xC1}, Hash32{}));
  EXPECT_EQ(repo.record(kBranchMetadataRecord, kNew), Hash32{});
  run_await(rollback_branch_metadata(repo.handle, kNew, Hash32{0xC1}, Hash32{}));  // nothing to undo: logged
  EXPECT_EQ(log.count("Failed to set the metadata of branch b0000000000000000000000000000000, whose claim of its name "
                      "failed, back to "),
            1u);
}

TEST(BranchValuePresent, RemoteFallbackAndFailures) {
  BranchRepo repo;
  EXPECT_FALSE(run_await(branch_value_present(repo.handle, kLookupRemoteBranch, kBranchMetadataRecord)).value());
  repo.server->set_branch_record(RemoteBranchRecord{kLookupRemoteBranch, Hash32{1}, Hash32{2}});
  EXPECT_TRUE(run_await(branch_value_present(repo.handle, kLookupRemoteBranch, kBranchMetadataRecord)).value());
  repo.server->fail_branch_get(TransportError::make(error_set::Disconnected{}));
  auto down = run_await(branch_value_present(repo.handle, kLookupRemoteBranch, kBranchMetadataRecord));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().is<error_set::Disconnected>());
  EXPECT_TRUE(has_context(down.error(), "reading a value of a branch"));
}

}  // namespace
}  // namespace vossel::branch
