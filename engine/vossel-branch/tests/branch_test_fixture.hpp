/*
 * Gives branch tests a RepositoryHandle wired to throwaway parts, helpers that set up and read
 * back records through it, and a store wrapper that makes metadata swaps lose. The read helpers
 * fold errors into a zero hash, nullopt or an empty block, so a test that cares about the error
 * has to call the loader itself. The helpers run each operation to its end through run_await, so
 * one call's effects are in place before the next begins.
 */
#pragma once
// A repository for branch tests: an in-memory mutable store, a real local
// content store in a temporary folder and, when asked, the in-process
// revision service as its remote (whose connection can be made to fail).

#include <memory>
#include <optional>
#include <string_view>

#include "forwarding_mutable_storage.hpp"
#include "state_test_support.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/service_client/testing/fake_revision_service.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::branch::test {

using service_client::testing::FakeRevisionService;
using vossel::testing::run_await;

inline constexpr RepositoryId kTestRepository{0x0B, 0x0A, 0x0C};

struct BranchRepo {
  // Declared first and so destroyed last: the handle lets go of the stores that keep files in this
  // folder before the folder itself goes.
  vossel::testing::TempDir dir;
  std::shared_ptr<FakeRevisionService> server = std::make_shared<FakeRevisionService>();
  // Shared with the connect function, so a test can set a failure after construction and the next
  // connection sees it. An empty optional lets the connection succeed.
  std::shared_ptr<std::optional<error_set::TransportError>> connect_failure =
      std::make_shared<std::optional<error_set::TransportError>>();
  RepositoryHandle handle;

  // `on_disk`: the mutable store keeps bucket files (listings read those).
  explicit BranchRepo(bool with_remote = true, bool on_disk = false) {
    mutable_store::MutableStoreOptions options;
    if (on_disk) {
      options.root = dir / "mutable";
      // Listings read the bucket files, so writes should not wait before they go to disk.
      options.write_back_delay_seconds = 0;
    }
    auto opened = run_await(mutable_store::open_local_mutable_store(options));
    EXPECT_TRUE(opened.has_value());
    handle.id = kTestRepository;
    handle.mutable_store = opened->store;
    handle.access = state::local_store_access(state::test::open_store(dir / "store"), kTestRepository);
    if (with_remote)
      handle.connect = [server = server, failure = connect_failure]()
          -> asio::awaitable<TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
        // Checked on every connection. The first star reaches the optional and the second the
        // error, which is copied, so later connections fail as well until a test clears it.
        if (*failure) co_return std::unexpected(**failure);
        co_return std::static_pointer_cast<service_client::RemoteConnection>(server);
      };
  }

  // A missing record and a failed read both come back as zero, so this cannot tell them apart from
  // a record that holds zero.
  Hash32 record(std::string_view name, const BranchId& branch) {
    return run_await(load_branch_record(handle, name, branch)).value_or(Hash32{});
  }
  void put(std::string_view name, const BranchId& branch, const Hash32& value) {
    ASSERT_TRUE(run_await(store_branch_record(handle, name, branch, value)).has_value());
  }
  // Looks in the local store alone; nullopt covers an unclaimed name and a failed lookup alike.
  std::optional<BranchId> claim(std::string_view name) {
    auto id = run_await(lookup_branch_name_locally(handle, name));
    if (!id) return std::nullopt;
    return *id;
  }
  // Writes the claim straight into the store, with no look at who holds the name or whether the
  // branch has metadata. That lets a test set up stale claims, which the regular claim function is
  // not asked about.
  void put_claim(std::string_view name, const BranchId& id) {
    const MutableKey key = derive_branch_name_key(name);
    mutable_store::Value32 value{};
    // The 16 id bytes fill the front of the 32-byte value and the rest stays zero: id {0x4E} is
    // stored as 4e followed by 31 zero bytes.
    std::copy(id.begin(), id.end(), value.begin());
    ASSERT_TRUE(run_await(handle.mutable_store->store(handle.id, key.hash, value, static_cast<std::uint32_t>(key.kind)))
                    .has_value());
  }
  // A metadata blob with "name" (and the given extra text entries), stored.
  Hash32 blob(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> extra = {}) {
    MetadataBlock block;
    EXPECT_TRUE(set_metadata_text(block, kMetaName, name));
    for (const auto& [key, value] : extra) EXPECT_TRUE(set_metadata_text(block, key, value));
    return store_block(block);
  }
  Hash32 store_block(const MetadataBlock& block) {
    // A failed write marks the test as failed but lets it go on with a zero address.
    auto address = run_await(write_branch_metadata_blob(handle, block));
    EXPECT_TRUE(address.has_value());
    return address.value_or(Hash32{});
  }
  MetadataBlock read_blob(const Hash32& address) {
    return run_await(load_branch_metadata_blob(handle, address)).value_or(MetadataBlock{});
  }
  // A branch with metadata named `name`, claimed and with a head.
  void make_branch(const BranchId& id, std::string_view name, const Hash32& head = Hash32{0x77}) {
    // The blob is stored before the record that points to it. The records go through the ordinary
    // store function, so the handle has to be writable, while the claim replaces any earlier
    // holder of the name.
    put(kBranchMetadataRecord, id, blob(name));
    put_claim(name, id);
    put(kBranchHeadRecord, id, head);
  }
};

// Compares the whole text of a frame, so a part of a context does not match.
inline bool has_context(const BranchError& error, std::string_view text) {
  for (const auto& frame : error.trace().locations)
    if (frame.context && *frame.context == text) return true;
  return false;
}

// For tests that need to know a context was added exactly once, which has_context cannot show.
inline std::size_t context_count(const BranchError& error, std::string_view text) {
  std::size_t n = 0;
  for (const auto& frame : error.trace().locations)
    if (frame.context && *frame.context == text) ++n;
  return n;
}

// A mutable store on which every swap of a "branch-metadata" record meets
// another writer's value; `lost` counts those swaps.
class LosingMetadataSwaps : public mutable_store::testing::ForwardingMutableStorage {
 public:
  using ForwardingMutableStorage::ForwardingMutableStorage;
  std::size_t lost = 0;
  mutable_store::MutableFuture<mutable_store::Value32> compare_and_swap(mutable_store::Partition16 p,
                                                                        mutable_store::Key32 k,
                                                                        mutable_store::Value32 expected,
                                                                        mutable_store::Value32 desired,
                                                                        std::uint32_t kind) override {
    // Swaps of other kinds, such as those of heads and name claims, still reach the wrapped store,
    // so an operation fails at its metadata step and not before.
    if (kind == static_cast<std::uint32_t>(MutableKeyKind::BranchMetadata)) {
      ++lost;
      // A swap answers with the value it found. These 32 bytes of 0xEE differ from what a test
      // would expect there, so the caller sees a lost race, while nothing is written and the real
      // record keeps its value.
      mutable_store::Value32 other{};
      other.fill(0xEE);
      co_return other;
    }
    co_return co_await inner().compare_and_swap(p, k, expected, desired, kind);
  }
};

}  // namespace vossel::branch::test
