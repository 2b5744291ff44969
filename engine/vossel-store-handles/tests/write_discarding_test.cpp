/*
 * Runs dry runs against real stores in a temporary folder and compares what a caller is told with
 * what the stores keep. The fixture can open the same folder repeatedly, so a later opening shows
 * what an earlier one left behind. build_repository_record takes no context argument; the
 * ExecutionContextScope alive around the call decides whether its mutable store gets wrapped. The
 * first test checks the answers of a wrapped store, the second which contexts cause wrapping.
 */
#include "vossel/store_handles/write_discarding.hpp"

#include <gtest/gtest.h>

#include "vossel/branch/branch_records.hpp"
#include "vossel/state/staged_anchor.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/store_handles/handles.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::store_handles {
namespace {

using testing::run_await;
using testing::TempDir;

// Shared by the fixture and both tests, because a record is found again only under the ids it was
// stored with.
const RepositoryId kRepository{1, 2, 3};
const state::InstanceId kInstance{9, 9};
const branch::BranchId kBranch{7, 7, 7};

// A hash with all bytes equal to `b`, so a failed comparison shows which write was read. Pass a
// non-zero `b` for stored values: hash_of(0) equals Hash32{}, which stands for "no value" below.
Hash32 hash_of(std::uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}

// A repository's stores on disk with a staged anchor and a branch head.
struct StoredRepository {
  TempDir dir;
  // The raw store calls need both parts of this key, the hash and the kind.
  branch::MutableKey head = branch::derive_branch_record_key(branch::kBranchHeadRecord, kRepository, kBranch);

  // Always the same subfolder, so a second call sees the records of the first.
  RepositoryStores open() {
    auto stores = run_await(open_repository_stores(dir / "store"));
    EXPECT_TRUE(stores.has_value()) << stores.error().display();
    return std::move(*stores);
  }
  // An anchor that was never stored comes back as nullopt, which compares unequal to every
  // expected hash.
  std::optional<Hash32> anchor(const std::shared_ptr<mutable_store::MutableStorage>& store) {
    state::MutableStagedAnchorStore anchors(store, kRepository, kInstance);
    auto loaded = run_await(anchors.load());
    EXPECT_TRUE(loaded.has_value());
    return *loaded;
  }
  Hash32 branch_head(const std::shared_ptr<mutable_store::MutableStorage>& store) {
    auto value = run_await(store->get(kRepository, head.hash, static_cast<std::uint32_t>(head.kind)));
    EXPECT_TRUE(value.has_value()) << value.error().display();
    // A failed read gives the zero hash, so the caller's comparison fails too.
    return value.value_or(Hash32{});
  }
};

std::shared_ptr<storage::ExecutionContext> dry_run_context(bool keep_mutable_store) {
  auto context = std::make_shared<storage::ExecutionContext>();
  context->dry_run = true;
  context->keep_mutable_store_in_dry_run = keep_mutable_store;
  return context;
}

TEST(WriteDiscardingStore, DryRunLeavesAnchorsAndBranchHeadsUntouched) {
  StoredRepository repository;
  {
    // The inner block destroys the record, the scope and these stores before the folder is opened
    // again below.
    auto stores = repository.open();
    state::MutableStagedAnchorStore anchors(stores.mutable_store, kRepository, kInstance);
    ASSERT_TRUE(run_await(anchors.store(hash_of(0xA1))).has_value());
    ASSERT_TRUE(run_await(stores.mutable_store->store(kRepository, repository.head.hash, hash_of(0xB1),
                                                      static_cast<std::uint32_t>(repository.head.kind)))
                    .has_value());
    // The real values 0xA1 and 0xB1 are flushed before the dry run starts, as the baseline that
    // must survive it.
    ASSERT_TRUE(run_await(stores.mutable_store->flush(true, false)).has_value());

    // Must come before the record is built, since the wrapping is chosen during that call.
    storage::ExecutionContextScope scope(dry_run_context(false));
    auto record = build_repository_record(repository.dir / "tree", stores, nullptr, {kRepository, true});
    auto& dry = record->stores.mutable_store;
    // Fatal on purpose: without the wrapper the calls below would overwrite the baseline.
    ASSERT_NE(dynamic_cast<WriteDiscardingStore*>(dry.get()), nullptr);
    EXPECT_EQ(record->stores.immutable, stores.immutable);

    // Everything a dry run of a commit or branch move would write.
    state::MutableStagedAnchorStore dry_anchors(dry, kRepository, kInstance);
    EXPECT_TRUE(run_await(dry_anchors.store(hash_of(0xA2))).has_value());
    const auto kind = static_cast<std::uint32_t>(repository.head.kind);
    EXPECT_TRUE(run_await(dry->store(kRepository, repository.head.hash, hash_of(0xB2), kind)).has_value());
    // 0xB2 was accepted just before but dropped, so the swap still finds 0xB1 and answers that;
    // 0xB3 is dropped in turn.
    auto swapped = run_await(dry->compare_and_swap(kRepository, repository.head.hash, hash_of(0xB1), hash_of(0xB3), kind));
    ASSERT_TRUE(swapped.has_value());
    EXPECT_EQ(*swapped, hash_of(0xB1)) << "a swap answers the value it found";
    // No record exists under this key. The swap reports that as success with the zero hash, not as
    // an error.
    auto absent = run_await(dry->compare_and_swap(kRepository, hash_of(0x55), Hash32{}, hash_of(0xC1), kind));
    ASSERT_TRUE(absent.has_value()) << absent.error().display();
    EXPECT_EQ(*absent, Hash32{});
    EXPECT_TRUE(run_await(dry->flush(true, false)).has_value());

    // Reads through the dry store see the stored records, never the dropped writes.
    EXPECT_EQ(repository.anchor(dry), hash_of(0xA1));
    EXPECT_EQ(repository.branch_head(dry), hash_of(0xB1));
    // The swap from "absent" to 0xC1 created nothing, so the key is still missing.
    EXPECT_FALSE(run_await(dry->get(kRepository, hash_of(0x55), kind)).has_value());
  }
  // What is on disk afterwards, read by a fresh opening.
  auto reopened = repository.open();
  EXPECT_EQ(repository.anchor(reopened.mutable_store), hash_of(0xA1));
  EXPECT_EQ(repository.branch_head(reopened.mutable_store), hash_of(0xB1));
}

TEST(WriteDiscardingStore, RecordWrapsOnlyWhenTheCallSkipsStoreWrites) {
  StoredRepository repository;
  auto stores = repository.open();
  struct Case {
    const char* name;
    std::shared_ptr<storage::ExecutionContext> context;
    bool wrapped;
  } cases[] = {
      {"no context", nullptr, false},
      {"plain call", std::make_shared<storage::ExecutionContext>(), false},
      {"dry run", dry_run_context(false), true},
      {"dry run keeping the store", dry_run_context(true), false},
  };
  for (const auto& c : cases) {
    // Lives for one iteration, so no case runs under the context of the one before.
    storage::ExecutionContextScope scope(c.context);
    EXPECT_EQ(context_skips_store_writes(), c.wrapped) << c.name;
    auto record = build_repository_record(std::nullopt, stores, nullptr, {kRepository, false});
    // Wrapping shows as a different pointer; an unwrapped record shares the very store passed in.
    EXPECT_EQ(record->stores.mutable_store != stores.mutable_store, c.wrapped) << c.name;
    ASSERT_NE(record->provider, nullptr) << c.name;
    // Without a tree path the record still gets a filesystem provider, with an empty root.
    const auto* native = dynamic_cast<const working_copy::OsFilesystemProvider*>(record->provider.get());
    ASSERT_NE(native, nullptr) << c.name;
    EXPECT_EQ(native->root(), "") << c.name;
    EXPECT_FALSE(record->current_state.get().has_value());
  }
  // A real write under the kept store reaches the disk.
  storage::ExecutionContextScope scope(dry_run_context(true));
  auto record = build_repository_record(repository.dir / "tree", stores, nullptr, {kRepository, true});
  state::MutableStagedAnchorStore anchors(record->stores.mutable_store, kRepository, kInstance);
  ASSERT_TRUE(run_await(anchors.store(hash_of(0xD1))).has_value());
  // Read through the original store, not the record's, so a dropped write would show up as a
  // missing anchor.
  EXPECT_EQ(repository.anchor(stores.mutable_store), hash_of(0xD1));
  const auto* native = dynamic_cast<const working_copy::OsFilesystemProvider*>(record->provider.get());
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(native->root(), (repository.dir / "tree").string());
}

}  // namespace
}  // namespace vossel::store_handles
