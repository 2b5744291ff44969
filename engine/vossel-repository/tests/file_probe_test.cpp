// The file probe of a repository compares working files with stored content
// through the repository's own store access, its connection included.

#include "vossel/repository/file_probe.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/state/testing/read_only_remote.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/temp_dir.hpp"
#include "vossel/testing/test_support.hpp"
#include "vossel/write/write_content.hpp"

namespace vossel::repository {
namespace {

using vossel::testing::run_await;

// Both stores are used under this one id. A write and a lookup with different ids would not meet.
constexpr RepositoryId kRepository{7, 7};
// The tail is the second part of a storage address and has to reach the node's address unchanged
// for the lookup to succeed.
constexpr storage::Id16 kTail{0x42};

// The remote's copy of the content: serves a real store's fragments and
// counts what it was asked.
class StoreRemote final : public state::testing::ReadOnlyRemote {
 public:
  explicit StoreRemote(std::shared_ptr<store::ImmutableStorage> store) : store_(std::move(store)) {}
  // The counter is atomic, so the test can read it whichever thread served the request.
  std::atomic<int> gets{0};

  asio::awaitable<session::TransportResult<session::RemoteFragment>> get(std::uint32_t,
                                                                        storage::Address address) override {
    // Counting comes before the lookup, so a request for an absent fragment is counted too.
    ++gets;
    auto got = co_await store_->get_fragment(kRepository, address);
    // Whatever the store's reason was, the caller sees AddressNotFound.
    if (!got)
      co_return std::unexpected(error_set::TransportError::make(error_set::AddressNotFound{{address.hash, address.tail}}));
    co_return session::RemoteFragment{got->header, std::move(got->payload)};
  }
  // Metadata requests are refused and not counted, so gets reflects fragment requests alone.
  asio::awaitable<session::TransportResult<std::array<std::byte, 16>>> get_metadata(storage::Address address) override {
    co_return std::unexpected(error_set::TransportError::make(error_set::AddressNotFound{{address.hash, address.tail}}));
  }

 private:
  std::shared_ptr<store::ImmutableStorage> store_;
};

// The probe test calls this twice and relies on getting two separate stores: one filled behind the
// remote, one left empty as the local store.
std::shared_ptr<store::ImmutableStorage> memory_store() {
  auto opened = run_await(store::open_local_immutable_store(store::StoreOptions{}));
  EXPECT_TRUE(opened) << opened.error().display();
  return opened->store;
}

// A large file whose fragment tree only the remote holds is compared window
// by window with the list fetched from the remote.
TEST(FileProbeTest, ListHeldOnlyByTheRemoteIsFetchedThroughTheConnection) {
  vossel::testing::TempDir dir;
  const auto bytes = vossel::testing::noise(700000, 11);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read back for storing.
  std::ofstream(dir / "big", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  auto remote_store = memory_store();
  write::StoreContext context;
  // The content is written to the remote's store alone, which leaves the repository's own store
  // without its fragments.
  context.target.store = remote_store;
  context.target.partition = kRepository;
  auto stored = run_await(write::write_file_content(dir / "big", kTail, write::FragmentWriteOptions{}, context));
  ASSERT_TRUE(stored) << stored.error().display();

  Repository repository;
  repository.working_tree = dir.path();
  repository.ids.repository = kRepository;
  repository.record = std::make_shared<store_handles::RepositoryRecord>();
  repository.record->stores.immutable = memory_store();
  auto remote = std::make_shared<StoreRemote>(remote_store);
  auto access = std::make_shared<state::StoreAccess>();
  // The access names the same empty store as the record, so the connection is the one place where
  // the fragment list can be found.
  access->store = repository.record->stores.immutable;
  access->repository_id = kRepository;
  access->connection = remote;
  repository.access = access;
  // The wiring is checked first, because a probe without the session could still find the file
  // equal by chunking it again.
  EXPECT_EQ(stored_content_source_of(repository).session, remote);

  state::Node node;
  node.flags = state::node_flags::File;
  node.size = bytes.size();
  // The node's address is 48 bytes: the hash fills bytes 0 to 31 and the tail bytes 32 to 47.
  std::memcpy(node.address.data(), stored->address.hash.data(), 32);
  std::memcpy(node.address.data() + 32, stored->address.tail.data(), 16);
  auto probe = make_file_probe(repository);
  auto compared = run_await(probe->compare(node, state::PathValue::from_display("big")));
  ASSERT_TRUE(compared) << compared.error().display();
  EXPECT_EQ(*compared, state_data::ContentComparison::Equal);
  // Equality alone does not show how the answer was reached. A request to the remote shows that
  // the stored list was used.
  EXPECT_GT(remote->gets.load(), 0) << "the file was re-chunked instead";
}

// Recording a file under its short key clears the time its repository-scoped
// key held from an earlier operation; the new time still reaches the cache.
TEST(FileProbeTest, ShortKeyRecordClearsTheScopedRecordOfTheFile) {
  auto opened = run_await(mutable_store::open_local_mutable_store(mutable_store::MutableStoreOptions{}));
  ASSERT_TRUE(opened) << opened.error().display();
  state::ModifiedTimeRepository times;
  times.store = opened->store;
  times.partition = kRepository;
  times.cache = std::make_shared<state::RecordsCache>();
  const auto path = state::PathValue::from_display("Art/Hero.png");
  working_copy::ModifiedTimeKeyForm form{kRepository};
  // Each flush builds a new operation, so two calls stand for an earlier and a later one. The form
  // is captured by reference, which lets the test change it between them.
  auto flush = [&](std::uint64_t time) {
    auto operation = working_copy::FilesystemOperation::native("/nonexistent-root");
    working_copy::queue_modified_time_record(operation->modified_time_records, form, path, time);
    run_await(store_operation_modified_times(*operation, times));
    EXPECT_TRUE(operation->modified_time_records.take_combined().empty()) << "the operation's queue is drained";
  };
  // This reads the store directly and so does not see a time that is held in the cache alone.
  auto stored = [&] { return run_await(state::read_modified_time_record(*times.store, times.partition, path)); };

  flush(500);
  // Without a scoped record in place first, the empty answer expected after the second flush would
  // prove nothing.
  ASSERT_EQ(stored(), 500u);

  form.form = working_copy::ModifiedTimeKeyForm::Form::ShortAndFull;
  flush(900);
  EXPECT_EQ(stored(), std::nullopt) << "the scoped record still answers with the old time";
  // The cache key is the lower-case path, so Art/Hero.png is found as art/hero.png.
  EXPECT_EQ(times.cache->lookup(state::modified_time_cache_key("art/hero.png")), 900u);
}

}  // namespace
}  // namespace vossel::repository
