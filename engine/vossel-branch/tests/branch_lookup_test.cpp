#include "vossel/branch/branch_lookup.hpp"

#include <blake3.h>
#include <gtest/gtest.h>

#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::branch::lookup_test {

using vossel::testing::run_await;

constexpr RepositoryId kRepository{7, 7, 7};
constexpr BranchId kClaimed{0xC1, 0xA1};

struct Store {
  RepositoryHandle handle;

  Store() {
    mutable_store::MutableStoreOptions in_memory;
    auto opened = run_await(mutable_store::open_local_mutable_store(in_memory));
    EXPECT_TRUE(opened.has_value());
    handle.id = kRepository;
    handle.mutable_store = opened->store;
  }
  void put(const MutableKey& key, const Hash32& value) {
    ASSERT_TRUE(
        run_await(handle.mutable_store->store(kRepository, key.hash, value, static_cast<std::uint32_t>(key.kind)))
            .has_value());
  }
  void put_head(const BranchId& branch, const Hash32& head) {
    put(derive_branch_record_key(kBranchHeadRecord, kRepository, branch), head);
  }
};

TEST(BranchNameKey, HashesPrefixRecordAndNameOnly) {
  const std::string text = "kvtidmain";
  std::array<std::uint8_t, 32> expected{};
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  blake3_hasher_finalize(&hasher, expected.data(), expected.size());
  EXPECT_EQ(derive_branch_name_key("main").hash, expected);
  EXPECT_EQ(derive_branch_name_key("main").kind, MutableKeyKind::BranchId);
}

BranchHeadAndMetadata head_of(const BranchId& id, const Hash32& latest) {
  BranchHeadAndMetadata out;
  out.id = id;
  out.latest = latest;
  return out;
}

TEST(BranchReference, LookupsAsATable) {
  const Hash32 claimed_head{0x01};
  const Hash32 derived_head{0x02};
  const BranchId derived = derive_branch_id_from_name("derived");
  struct Case {
    std::string reference;
    std::optional<BranchHeadAndMetadata> expected;  // none: BranchNotFound carrying the reference
  };
  const Case cases[] = {
      {"claimed", head_of(kClaimed, claimed_head)},
      {branch_hex(kClaimed), head_of(kClaimed, claimed_head)},
      {"C1A10000000000000000000000000000", head_of(kClaimed, claimed_head)},
      {"derived", head_of(derived, derived_head)},
      {branch_hex(BranchId{9}), head_of(BranchId{9}, Hash32{})},
      {"unknown", std::nullopt},
      {"c1a1000000000000000000000000000", std::nullopt},  // 31 digits: a name
  };
  Store store;
  Hash32 claim{};
  std::copy(kClaimed.begin(), kClaimed.end(), claim.begin());
  store.put(derive_branch_name_key("claimed"), claim);
  store.put_head(kClaimed, claimed_head);
  store.put_head(derived, derived_head);
  for (const auto& c : cases) {
    auto found = run_await(load_branch_head_and_metadata(store.handle, c.reference));
    if (c.expected) {
      ASSERT_TRUE(found.has_value()) << c.reference << ": " << found.error().display();
      EXPECT_EQ(*found, *c.expected) << c.reference;
    } else {
      ASSERT_FALSE(found.has_value()) << c.reference;
      ASSERT_TRUE(found.error().is<error_set::BranchNotFound>()) << c.reference;
      EXPECT_EQ(found.error().get_if<error_set::BranchNotFound>()->inner.branch, c.reference);
    }
  }
}

}  // namespace vossel::branch::lookup_test
