/*
 * Checks how the records of a branch are addressed and read: the key derivation, the read of one
 * record from the mutable store, and the lookup that goes on from the local store to the revision
 * service. Each test builds its own Repo, writes records through put under the derived key, then
 * awaits a loader and checks the value or the error kind. Failures come in from either end:
 * FailingReads takes the place of the handle's store, while the fake server is told to fail its
 * branch query or its connection.
 */
#include "vossel/branch/branch_records.hpp"

#include <blake3.h>
#include <gtest/gtest.h>

#include "forwarding_mutable_storage.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/service_client/testing/fake_revision_service.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::branch {
namespace {

using service_client::testing::FakeRevisionService;
using vossel::testing::run_await;

constexpr RepositoryId kRepository{1, 2, 3};
// Only the leading bytes are given and the rest are zero, so this id prints as "aabb" followed by
// 28 zeros, the text the tests below compare with.
constexpr BranchId kBranch{0xAA, 0xBB};

struct Repo {
  std::shared_ptr<FakeRevisionService> server = std::make_shared<FakeRevisionService>();
  RepositoryHandle handle;

  // Without a remote, handle.connect stays unset, which is how a repository with no service looks
  // to the lookups.
  explicit Repo(bool with_remote = true) {
    mutable_store::MutableStoreOptions in_memory;
    auto opened = run_await(mutable_store::open_local_mutable_store(in_memory));
    // An ASSERT cannot stand in a constructor, so a failed open is recorded here and the next
    // lines still read the result.
    EXPECT_TRUE(opened.has_value());
    handle.id = kRepository;
    handle.mutable_store = opened->store;
    if (with_remote)
      handle.connect = [server = server]()
          -> asio::awaitable<TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
        // This lambda is a coroutine and reaches server through its closure, so the function
        // stored in handle.connect has to live until the awaitable has finished.
        co_return std::static_pointer_cast<service_client::RemoteConnection>(server);
      };
  }
  void put(std::string_view record, const Hash32& value) {
    const auto key = derive_branch_record_key(record, kRepository, kBranch);
    // An ASSERT in a helper ends just the helper: the calling test goes on, though it is marked as
    // failed. The key's kind is passed beside its hash, because the store takes both.
    ASSERT_TRUE(run_await(handle.mutable_store->store(kRepository, key.hash, value,
                                                      static_cast<std::uint32_t>(key.kind)))
                    .has_value());
  }
};

TEST(BranchRecordKey, HashesPrefixNameAndBothIdsAsHex) {
  // The parts are joined without separators, and each id is written as 32 lowercase hex digits.
  // Here that makes 3 + 11 + 32 + 32 = 78 bytes to hash.
  const std::string text = std::string("kvt") + "branch-head" + "01020300000000000000000000000000" +
                           "aabb0000000000000000000000000000";
  std::array<std::uint8_t, 32> expected{};
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  blake3_hasher_finalize(&hasher, expected.data(), expected.size());
  EXPECT_EQ(derive_branch_record_key("branch-head", kRepository, kBranch).hash, expected);

  // The kind follows from an exact, case-sensitive match of the whole name: "branch-head-status"
  // starts with "branch-head" and is still Untyped.
  const struct {
    std::string_view record;
    MutableKeyKind kind;
  } kinds[] = {{"branch-head", MutableKeyKind::BranchLatestPointer},
               {"branch-metadata", MutableKeyKind::BranchMetadata},
               {"id", MutableKeyKind::BranchId},
               {"branch-head-status", MutableKeyKind::Untyped},
               {"Branch-Head", MutableKeyKind::Untyped}};
  for (const auto& k : kinds) EXPECT_EQ(derive_branch_record_key(k.record, kRepository, kBranch).kind, k.kind);
  // A change in any one input must give another hash: a branch id ending "aa00" where this one has
  // "aabb", another repository, or a trailing space, which is not trimmed.
  const auto head = derive_branch_record_key("branch-head", kRepository, kBranch).hash;
  EXPECT_NE(head, derive_branch_record_key("branch-head", kRepository, BranchId{0xAA}).hash);
  EXPECT_NE(head, derive_branch_record_key("branch-head", RepositoryId{1, 2, 4}, kBranch).hash);
  EXPECT_NE(head, derive_branch_record_key("branch-head ", kRepository, kBranch).hash);
}

TEST(LoadBranchRecord, StoredValueOrBranchNotFound) {
  Repo repo;
  auto missing = run_await(load_branch_record(repo.handle, kBranchHeadRecord, kBranch));
  ASSERT_FALSE(missing.has_value());
  // get_if gives null when the error is of another kind, so the pointer is asserted before the
  // branch text is read through it.
  const auto* not_found = missing.error().get_if<error_set::BranchNotFound>();
  ASSERT_NE(not_found, nullptr) << missing.error().debug();
  EXPECT_EQ(not_found->inner.branch, "aabb0000000000000000000000000000");

  repo.put(kBranchHeadRecord, Hash32{9, 8, 7});
  auto found = run_await(load_branch_record(repo.handle, kBranchHeadRecord, kBranch));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (Hash32{9, 8, 7}));
  // A stored head does not make the metadata exist: the two records have keys of their own, and
  // the head was the one written.
  EXPECT_FALSE(run_await(branch_metadata_exists(repo.handle, kBranch)));
}

// A store whose reads all fail with one kind.
class FailingReads : public mutable_store::testing::ForwardingMutableStorage {
 public:
  // Takes a share of the wrapped store and replaces get alone; the other calls keep what the base
  // class does with them.
  FailingReads(std::shared_ptr<mutable_store::MutableStorage> inner, storage::StoreError failure)
      : ForwardingMutableStorage(std::move(inner)), failure_(std::move(failure)) {}
  mutable_store::MutableFuture<mutable_store::Value32> get(mutable_store::Partition16, mutable_store::Key32,
                                                           std::uint32_t) override {
    // Partition, key and kind are ignored. The failure is copied rather than moved out, so a
    // second read fails in the same way as the first.
    co_return std::unexpected(failure_);
  }

 private:
  storage::StoreError failure_;
};

TEST(LoadBranchRecord, StoreFailuresKeepTheirKindAndAbsentPayloadIsNotFound) {
  Repo repo;
  // The handle's present store is handed over as the inner one before the handle is pointed at the
  // wrapper.
  repo.handle.mutable_store = std::make_shared<FailingReads>(
      repo.handle.mutable_store, storage::StoreError::make(error_set::Disconnected{}));
  auto lost = run_await(load_branch_record(repo.handle, kBranchHeadRecord, kBranch));
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().is<error_set::Disconnected>()) << lost.error().debug();
  std::size_t frames = 0;
  // Not every frame carries a context, so it is tested before it is compared.
  for (const auto& frame : lost.error().trace().locations)
    if (frame.context && *frame.context == "Failed to load data from mutable store") ++frames;
  // The exact count catches both a layer that drops its context and one that adds it twice.
  EXPECT_EQ(frames, 2u) << lost.error().debug();

  // PayloadNotFound from the store means that the record is absent, so it becomes BranchNotFound.
  // Disconnected above says nothing about the branch and keeps its kind.
  Repo absent;
  absent.handle.mutable_store = std::make_shared<FailingReads>(
      absent.handle.mutable_store, storage::StoreError::make(error_set::PayloadNotFound{}));
  auto missing = run_await(load_branch_record(absent.handle, kBranchHeadRecord, kBranch));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<error_set::BranchNotFound>()) << missing.error().debug();
}

TEST(LookupBranchMetadata, LocalRecordThenServer) {
  Repo local;
  local.put(kBranchMetadataRecord, Hash32{1});
  EXPECT_TRUE(run_await(branch_metadata_exists(local.handle, kBranch)));
  auto known = run_await(lookup_branch_metadata(local.handle, kBranch));
  ASSERT_TRUE(known.has_value());
  EXPECT_TRUE(*known);
  // The local record settles the question, so the service must not be asked at all.
  EXPECT_EQ(local.server->branch_gets, 0);

  Repo on_server;
  // A branch registered with a zero hash still counts as known: the service's having the branch
  // decides, not the value it holds.
  on_server.server->set_branch(kBranch, Hash32{});
  known = run_await(lookup_branch_metadata(on_server.handle, kBranch));
  ASSERT_TRUE(known.has_value());
  EXPECT_TRUE(*known);

  Repo nowhere;
  known = run_await(lookup_branch_metadata(nowhere.handle, kBranch));
  ASSERT_TRUE(known.has_value());
  EXPECT_FALSE(*known);

  // With no service to ask, the absence of a local record is the whole answer: a successful false,
  // as for a branch the service does not know, and not an error.
  Repo no_remote(false);
  known = run_await(lookup_branch_metadata(no_remote.handle, kBranch));
  ASSERT_TRUE(known.has_value());
  EXPECT_FALSE(*known);
}

TEST(LookupBranchMetadata, ServerFailuresAreNotAnAnswer) {
  const error_set::TransportError failures[] = {
      error_set::TransportError::make(error_set::Disconnected{}),
      error_set::TransportError::make(error_set::Maintenance{}),
      error_set::TransportError::make(error_set::NotAuthenticated{}),
      error_set::TransportError::make(error_set::NotAuthorized{})};
  // Each round uses fresh repositories, because an injected failure stays in its fake server.
  for (const auto& failure : failures) {
    Repo repo;
    repo.server->fail_branch_get(failure);
    auto known = run_await(lookup_branch_metadata(repo.handle, kBranch));
    ASSERT_FALSE(known.has_value());
    EXPECT_EQ(known.error().kind(), failure.kind());

    Repo unreachable;
    // The handle's connect function still returns the server. The failure comes from using that
    // connection, and it must reach the caller with its kind unchanged, just as a failed query
    // does.
    unreachable.server->fail_connect(failure);
    known = run_await(lookup_branch_metadata(unreachable.handle, kBranch));
    ASSERT_FALSE(known.has_value());
    EXPECT_EQ(known.error().kind(), failure.kind());
  }
}

}  // namespace
}  // namespace vossel::branch
