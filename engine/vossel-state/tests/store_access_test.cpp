/*
 * Checks how immutable records are written to and read from a store, first with a local store
 * alone and then with a remote behind it. store_state_record returns a record's address, and that
 * address is the key for a read into a fresh vector with an optional size limit, or into a
 * caller's buffer whose length has to match. The remote cases write straight into a second store
 * served by FakeRemote, so a read from the local side has to fetch. Coroutines run to their end
 * inside run_on_pool, which keeps the test bodies sequential.
 */
#include "vossel/state/store_access.hpp"

#include <gtest/gtest.h>

#include "vossel/testing/test_support.hpp"

#include "state_test_support.hpp"
#include "vossel/pack/payload_buffers.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::FakeRemote;
using test::kRepository;
using test::run_on_pool;
using vossel::testing::noise;

// Members are built in declaration order, because the store needs the directory and the access
// needs the store. They are destroyed in reverse, so dir outlives the store opened inside it.
class StoreAccessTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> local = test::open_store(dir / "local");
  std::shared_ptr<const StoreAccess> access = local_store_access(local, kRepository);

  // A failed store is reported without ending the test, and the zero hash comes back in place of
  // an address, so the caller's own checks still run.
  Hash32 put(const StoreAccess& where, const std::vector<std::uint8_t>& bytes) {
    auto stored = run_on_pool(store_state_record(where, bytes));
    EXPECT_TRUE(stored) << stored.error().display();
    return stored.value_or(Hash32{});
  }
};

TEST_F(StoreAccessTest, RecordsRoundTripWholeAndFragmented) {
  for (std::size_t size : {std::size_t{1}, std::size_t{49'280}, std::size_t{262'144}, std::size_t{700'001}}) {
    // The seed is the low byte of the size: 1, 128, 0 and 97 for the four sizes, so no two records
    // share a seed.
    const auto bytes = noise(size, static_cast<std::uint8_t>(size));
    const Hash32 address = put(*access, bytes);
    auto read = run_on_pool(poll_read_immutable_data(*access, address, std::nullopt));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, bytes) << size;
    // This read fills memory the caller owns, so the buffer is made exactly as long as the record;
    // a length off by one is an error, as LengthLimitAndMissingRecords shows.
    std::vector<std::uint8_t> exact(size);
    ASSERT_TRUE(run_on_pool(read_immutable_into_buffer(*access, address, exact)));
    EXPECT_EQ(exact, bytes);
    // The limit is the store's check of the whole content, fragment list or not.
    auto limited = run_on_pool(poll_read_immutable_data(*access, address, size - 1));
    // For the one-byte record the limit is 0, which still counts as a limit and refuses the read.
    // Having no limit is expressed by std::nullopt instead.
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().display(), "reading immutable data: fragment size_content " + std::to_string(size) +
                                             " exceeds caller-supplied max " + std::to_string(size - 1));
  }
}

TEST_F(StoreAccessTest, ReadRecordsAreSizedToTheRecord) {
  // Compressible (stored compressed) and random (stored as it is): a read
  // gives the record in a buffer of its own size, not the store's payload
  // buffer, and the limit applies to the plain size.
  std::vector<std::uint8_t> text;
  // The loop stops on the byte count, not on i, so the text overshoots: ten names of 9 bytes,
  // ninety of 10 and 456 of 11 make 6006 bytes. The checks below therefore use bytes.size() and
  // not 6000.
  for (int i = 0; text.size() < 6'000; ++i) {
    const std::string name = "file" + std::to_string(i) + ".txt";
    text.insert(text.end(), name.begin(), name.end());
  }
  for (const auto& bytes : {text, noise(6'000, 7)}) {
    const Hash32 address = put(*access, bytes);
    // The limit is inclusive: a record of exactly that many bytes is read.
    auto read = run_on_pool(poll_read_immutable_data(*access, address, bytes.size()));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, bytes);
    // Capacity is compared, not size, because a vector cut down from a larger buffer would show
    // the right size while still holding on to the large allocation.
    EXPECT_LT(read->capacity(), pack::kPayloadBufferCapacity);
    auto limited = run_on_pool(poll_read_immutable_data(*access, address, bytes.size() - 1));
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().display(), "reading immutable data: fragment size_content " +
                                             std::to_string(bytes.size()) + " exceeds caller-supplied max " +
                                             std::to_string(bytes.size() - 1));
  }
}

TEST_F(StoreAccessTest, LengthLimitAndMissingRecords) {
  const auto bytes = noise(1'000, 3);
  const Hash32 address = put(*access, bytes);
  // One byte too few and one too many: the length must match in both directions, so a longer
  // buffer is refused too instead of being partly filled.
  std::vector<std::uint8_t> shorter(999), longer(1'001);
  auto short_read = run_on_pool(read_immutable_into_buffer(*access, address, shorter));
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().display(), "reading immutable data: unexpected size: slice 999 vs content 1000");
  auto long_read = run_on_pool(read_immutable_into_buffer(*access, address, longer));
  ASSERT_FALSE(long_read);
  EXPECT_EQ(long_read.error().display(), "reading immutable data: unexpected size: slice 1001 vs content 1000");
  auto limited = run_on_pool(poll_read_immutable_data(*access, address, 999));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().display(), "reading immutable data: fragment size_content 1000 exceeds caller-supplied max 999");
  EXPECT_TRUE(run_on_pool(poll_read_immutable_data(*access, address, 1'000)));

  // One byte is set because the zero hash is not a missing address: it reads as the empty record,
  // and storing no bytes gives it back, as the last two checks show.
  Hash32 missing{};
  missing[0] = 1;
  auto absent = run_on_pool(poll_read_immutable_data(*access, missing, std::nullopt));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is<error_set::AddressNotFound>()) << absent.error().debug();
  EXPECT_TRUE(run_on_pool(poll_read_immutable_data(*access, Hash32{}, std::nullopt)).value().empty());
  EXPECT_EQ(run_on_pool(store_state_record(*access, {})).value(), Hash32{});
}

TEST_F(StoreAccessTest, ReadOptionFlagsFollowTheRepositorySettings) {
  struct Case {
    RepositoryAccessSettings repository;
    ExecutionReadSettings execution;
    std::array<std::uint8_t, 9> flags;
  } cases[] = {
      {{0}, {}, {1, 0, 1, 1, 1, 0, 0, 0, 0}},
      {{1}, {}, {1, 0, 0, 1, 1, 1, 0, 0, 0}},
      {{2}, {1, 1}, {1, 1, 1, 1, 1, 0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    // The repository setting moves indexes 2, 5 and 6: 0 gives 1,0,0 there, 1 gives 0,1,0 and 2
    // gives 1,0,1. The two execution settings appear at indexes 1 and 8. The other positions are
    // the same in the three rows.
    const auto options = make_store_read_options(c.repository, c.execution);
    EXPECT_EQ(options.reserved, 0u);
    EXPECT_EQ(options.flags, c.flags);
    EXPECT_EQ(options.padding, (std::array<std::uint8_t, 3>{}));
  }
}

// Opened under a call's context, an access takes that call's settings into
// its options, and every read's fetch context carries them.
TEST_F(StoreAccessTest, ReadsCarryTheFlagsOfTheCallsContext) {
  // There is no connect callback here, and the repository setting is 2, as in the last row of the
  // test above, which is why index 6 is expected to be 1.
  RepositoryContext repository{local, nullptr, {2}};
  struct Case {
    std::optional<storage::ExecutionReadOptions> given;
    std::uint8_t a, d;
  } cases[] = {{std::nullopt, 0, 0}, {storage::ExecutionReadOptions{1, 0}, 1, 0},
               {storage::ExecutionReadOptions{0, 1}, 0, 1}};
  for (const auto& c : cases) {
    auto context = std::make_shared<storage::ExecutionContext>();
    context->read_options = c.given;
    // The scope is entered before the coroutine is handed to run_on_pool, and
    // carry_execution_context wraps that coroutine so that the context goes with it to the pool.
    storage::ExecutionContextScope scope(context);
    const auto opened =
        run_on_pool(storage::carry_execution_context(open_repository_store_access(repository, kRepository)));
    // With options {1, 0} this is 1,1,1,1,1,0,1,0,0: the first option lands at index 1, the second
    // at index 8.
    const std::array<std::uint8_t, 9> flags{1, c.a, 1, 1, 1, 0, 1, 0, c.d};
    EXPECT_EQ(opened->read_options.flags, flags);
    EXPECT_EQ(opened->read_context().option_flags, flags);
    // local_store_access is a plain call, so it is put inside a coroutine for the context to be
    // carried into. The store is a parameter and not a capture, so the coroutine frame holds its
    // own reference.
    const auto local_only = run_on_pool(storage::carry_execution_context(
        [](std::shared_ptr<store::ImmutableStorage> store) -> asio::awaitable<std::shared_ptr<const StoreAccess>> {
          co_return local_store_access(std::move(store), kRepository);
        }(local)));
    // This access was given no repository settings, so just the two positions that come from the
    // execution context are compared.
    EXPECT_EQ(local_only->read_context().option_flags[1], c.a);
    EXPECT_EQ(local_only->read_context().option_flags[8], c.d);
  }
}

// remote_side writes directly into the remote's store, without a connection, so what is put
// through it is absent from local until a read through the repository brings it over.
class RemoteReadTest : public StoreAccessTest {
 protected:
  std::shared_ptr<store::ImmutableStorage> remote_store = test::open_store(dir / "remote");
  std::shared_ptr<FakeRemote> remote = std::make_shared<FakeRemote>(remote_store);
  std::shared_ptr<const StoreAccess> remote_side = local_store_access(remote_store, kRepository);
  // Atomic because openers may run on several pool threads at once.
  std::atomic<int> connects{0};
  RepositoryContext repository{local, [this]() -> asio::awaitable<SessionResult> {
                                 ++connects;
                                 co_return std::shared_ptr<session::StorageSession>(remote);
                               }};

  std::shared_ptr<const StoreAccess> open() {
    return run_on_pool(open_repository_store_access(repository, kRepository));
  }
};

TEST_F(RemoteReadTest, MissingRecordsComeFromTheRemoteOnceAndStayLocal) {
  const auto bytes = noise(300'000, 9);  // two fragments and a list
  const Hash32 address = put(*remote_side, bytes);
  auto with_remote = open();
  // Without a connection the read below would fail for another reason than the one under test, so
  // the test stops here.
  ASSERT_TRUE(with_remote->connection);
  auto read = run_on_pool(poll_read_immutable_data(*with_remote, address, std::nullopt));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, bytes);
  // The count is kept to compare with the one after the second read. The check on it is a lower
  // bound, so it does not depend on exactly how the pieces are requested.
  const long fetched = remote->gets.load();
  EXPECT_GE(fetched, 2);
  // This access has no remote, so success shows that the fetched pieces were written to local, and
  // the unchanged count shows that the remote was not asked again.
  auto again = run_on_pool(poll_read_immutable_data(*access, address, std::nullopt));
  ASSERT_TRUE(again) << "the record was not kept locally: " << again.error().display();
  EXPECT_EQ(remote->gets.load(), fetched);
}

TEST_F(RemoteReadTest, WithheldAddressesAndTransportErrors) {
  const auto bytes = noise(2'000, 4);
  const Hash32 address = put(*remote_side, bytes);
  auto with_remote = open();
  // The record does exist in the remote's store, but a withheld address is reported to the reader
  // as not found, not as a transport failure.
  remote->withhold(address);
  auto withheld = run_on_pool(poll_read_immutable_data(*with_remote, address, std::nullopt));
  ASSERT_FALSE(withheld);
  EXPECT_TRUE(withheld.error().is<error_set::AddressNotFound>()) << withheld.error().debug();

  // A second record is needed because the first address stays withheld.
  const auto other = noise(2'000, 5);
  const Hash32 other_address = put(*remote_side, other);
  // One failure is armed. The same read then succeeds when repeated, so a refusal is neither
  // remembered for the address nor fatal to the connection.
  remote->fail_next(error_set::TransportError::make(error_set::NotAuthorized{}), 1);
  auto refused = run_on_pool(poll_read_immutable_data(*with_remote, other_address, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::NotAuthorized>()) << refused.error().debug();
  EXPECT_TRUE(run_on_pool(poll_read_immutable_data(*with_remote, other_address, std::nullopt)));
}

TEST_F(RemoteReadTest, ConcurrentOpenersConnectOnce) {
  auto many = [this]() -> asio::awaitable<int> {
    std::vector<std::future<std::shared_ptr<const StoreAccess>>> opened;
    auto executor = co_await asio::this_coro::executor;
    // The sixteen opens are spawned before the first one is waited for, so they can overlap.
    for (int i = 0; i < 16; ++i)
      opened.push_back(asio::co_spawn(executor, open_repository_store_access(repository, kRepository), asio::use_future));
    int with_connection = 0;
    for (auto& f : opened) {
      // Awaiting a std::future would block a pool thread; poll it instead.
      while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        co_await asio::post(executor, asio::use_awaitable);
      with_connection += f.get()->connection != nullptr;
    }
    co_return with_connection;
  };
  // The second argument runs this on four threads, so the opens can race for the connection.
  // Sixteen accesses end up with a connection, yet the callback ran once.
  EXPECT_EQ(run_on_pool(many(), 4), 16);
  EXPECT_EQ(connects.load(), 1);
}

TEST_F(StoreAccessTest, ConnectionFailuresAreRecordedNotRaised) {
  RepositoryContext failing(local, []() -> asio::awaitable<SessionResult> {
    co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
  });
  auto opened = run_on_pool(open_repository_store_access(failing, kRepository));
  // Opening succeeds although the connection failed: the error is kept in the access and surfaces
  // when a read misses locally, here as Disconnected and not as AddressNotFound.
  ASSERT_FALSE(opened->connection);
  ASSERT_TRUE(opened->connection_error);
  Hash32 missing{};
  missing[5] = 5;
  auto read = run_on_pool(poll_read_immutable_data(*opened, missing, std::nullopt));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is<error_set::Disconnected>()) << read.error().debug();

  // An empty callback means that there is no remote at all. That is recorded as NoRemote, but a
  // local miss then stays AddressNotFound, since no connection attempt failed.
  RepositoryContext no_remote(local, {});
  auto local_only = run_on_pool(open_repository_store_access(no_remote, kRepository));
  ASSERT_TRUE(local_only->connection_error);
  EXPECT_TRUE(local_only->connection_error->is<error_set::NoRemote>());
  auto local_read = run_on_pool(poll_read_immutable_data(*local_only, missing, std::nullopt));
  ASSERT_FALSE(local_read);
  EXPECT_TRUE(local_read.error().is<error_set::AddressNotFound>());
}

// A record whose fragment list is held locally while its fragments are only on
// the remote needs the remote: a failed connection is why it cannot be read,
// whichever read asks for it.
TEST_F(StoreAccessTest, AFailedConnectionSurfacesWhenAFragmentNeedsTheRemote) {
  auto remote_store = test::open_store(dir / "remote");
  const auto bytes = noise(300'000, 7);  // two fragments and a list
  const Hash32 address = put(*local_store_access(remote_store, kRepository), bytes);
  const storage::Address root_address{address, {}};
  auto root = run_on_pool(remote_store->get_fragment(kRepository, root_address)).value();
  // If the root were the whole record, copying it to local would make the reads below succeed and
  // the test would prove nothing.
  ASSERT_NE(root.header.flags & storage::kFragmentFlagFragmented, 0u);
  ASSERT_TRUE(run_on_pool(local->put_fragment(kRepository, root_address, root.header, std::move(root.payload), false)));
  RepositoryContext refused(local, []() -> asio::awaitable<SessionResult> {
    co_return std::unexpected(error_set::TransportError::make(error_set::NotAuthenticated{}));
  });
  const auto opened = run_on_pool(open_repository_store_access(refused, kRepository));
  std::vector<std::uint8_t> buffer(bytes.size());
  // Both kinds of read are reduced to a StateResult<void>, the second by dropping its content, so
  // that one loop can check them.
  const StateResult<void> reads[] = {
      run_on_pool(read_immutable_into_buffer(*opened, address, buffer)),
      [&]() -> StateResult<void> {
        auto whole = run_on_pool(poll_read_immutable_data(*opened, address, std::nullopt));
        if (!whole) return std::unexpected(std::move(whole).error());
        return {};
      }(),
  };
  for (const auto& read : reads) {
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is<error_set::NotAuthenticated>()) << read.error().debug();
    // The context text must be present as well, so the connection error is wrapped by the read and
    // not handed on bare.
    EXPECT_NE(read.error().debug().find(kReadingImmutableData), std::string::npos) << read.error().debug();
  }
}

}  // namespace
}  // namespace vossel::state
