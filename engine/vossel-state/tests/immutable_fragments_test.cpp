/*
 * Checks reads of immutable data from a local store and the retry loop that sends fragments to a
 * remote. The fixture's tests store bytes through put, take the address it returns and read the
 * content back as a fixed-size record, into a file or as a fragment. The remote tests pass in an
 * attempt callback that makes up each answer and counts its calls, so what is tested is when the
 * loop waits, gives up or stops. Failures are told apart by kind, by displayed text and by the
 * context on the last trace location.
 */
#include "vossel/state/immutable_fragments.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "state_test_support.hpp"
#include "vossel/write/permit_pool.hpp"
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/cancel_during.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;

// A plain byte array has no padding, so the size is exactly 24, the "slice 24" in the refusal
// texts below.
struct Record24 {
  std::uint8_t bytes[24];
};

// A session that is never used for real calls: the attempts below answer
// themselves.
class UnusedSession final : public session::StorageSession {
 public:
  // This call and the two puts and copies below answer NoRemote, which none of the tests' attempts
  // returns, so a store that went to the session by itself would show up as an unexpected error.
  asio::awaitable<std::expected<session::SessionTransport, error_set::StorageError>> acquire_session_transport()
      override {
    co_return std::unexpected(error_set::StorageError::make(error_set::NoRemote{}));
  }
  asio::awaitable<session::TransportResult<void>> poll_put(session::PutRequest) override {
    co_return std::unexpected(error_set::TransportError::make(error_set::NoRemote{}));
  }
  asio::awaitable<session::TransportResult<void>> poll_copy(session::CopyRequest) override {
    co_return std::unexpected(error_set::TransportError::make(error_set::NoRemote{}));
  }
  session::ConnectionStatus current_connection_status() const override { return session::ConnectionStatus::Connected; }
};

class ImmutableFragmentsTest : public ::testing::Test {
 protected:
  // Declared first, so it is built before the store that lives in it and destroyed after it.
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> local = test::open_store(dir / "local");
  std::shared_ptr<const StoreAccess> access = local_store_access(local, kRepository);

  // Returns the address of the stored bytes. A failed store is recorded as a test failure but does
  // not stop the test, which then goes on with the zero address.
  Hash32 put(const std::vector<std::uint8_t>& bytes) {
    auto stored = run_on_pool(store_state_record(*access, bytes));
    EXPECT_TRUE(stored) << stored.error().display();
    return stored.value_or(Hash32{});
  }
};

TEST_F(ImmutableFragmentsTest, ZeroAddressIsTheZeroRecordWithoutTheStore) {
  // No store at all: the read must not reach one.
  auto nowhere = local_store_access(nullptr, kRepository);
  auto record = run_on_pool(read_immutable_record<Record24>(*nowhere, Hash32{}));
  ASSERT_TRUE(record);
  for (std::uint8_t b : record->bytes) EXPECT_EQ(b, 0);
}

TEST_F(ImmutableFragmentsTest, RecordsOfTheWrongSizeAreRefused) {
  std::vector<std::uint8_t> exact(24, 7), shorter(23, 7), longer(25, 7);
  auto read = run_on_pool(read_immutable_record<Record24>(*access, put(exact)));
  ASSERT_TRUE(read);
  // Looks at the last byte, so a record filled only in part would be noticed.
  EXPECT_EQ(read->bytes[23], 7);
  // One byte off in either direction: content that is too long is refused as well, not cut to the
  // record's 24 bytes.
  for (const auto& [bytes, text] : {std::pair{shorter, "slice 24 vs content 23"}, std::pair{longer, "slice 24 vs content 25"}}) {
    auto refused = run_on_pool(read_immutable_record<Record24>(*access, put(bytes)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), std::string("reading immutable data: unexpected size: ") + text);
  }
}

TEST_F(ImmutableFragmentsTest, ContentGoesIntoAFileAndFragmentsLoad) {
  std::vector<std::uint8_t> bytes(600'000);
  // The pattern starts 7, 38, 69 and wraps at 256 (index 9 gives 286, stored as 30). Since 31 is
  // odd it repeats only after 256 bytes, so a piece put in the wrong place shows unless it moved
  // by a multiple of 256.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const Hash32 address = put(bytes);
  const auto target = dir / "out.bin";
  auto written = run_on_pool(read_immutable_into_file(*access, address, target));
  ASSERT_TRUE(written) << written.error().display();
  std::ifstream in(target, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. Stream buffer
  // iterators read raw bytes and skip no whitespace.
  std::vector<std::uint8_t> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, bytes);

  auto fragment = run_on_pool(load_state_fragment(*access, storage::Address{address, {}}));
  ASSERT_TRUE(fragment) << fragment.error().display();
  // The raw load takes the store and the repository instead of the access object. Both ways must
  // find a fragment whose header gives the same content size.
  auto raw = run_on_pool(load_raw_fragment(local, kRepository, storage::Address{address, {}}));
  ASSERT_TRUE(raw) << raw.error().display();
  EXPECT_EQ(raw->get()->header.size_content, fragment->header.size_content);

  Hash32 missing{};
  // One byte is set because a zero address would not count as missing: record reads answer it
  // without the store.
  missing[0] = 9;
  auto absent_file = run_on_pool(read_immutable_into_file(*access, missing, dir / "none.bin"));
  ASSERT_FALSE(absent_file);
  EXPECT_TRUE(absent_file.error().is<error_set::AddressNotFound>());
  EXPECT_EQ(absent_file.error().trace().locations.back().context->c_str(), std::string("reading immutable data"));
  auto absent_raw = run_on_pool(load_raw_fragment(local, kRepository, storage::Address{missing, {}}));
  ASSERT_FALSE(absent_raw);
  EXPECT_EQ(*absent_raw.error().trace().locations.back().context, "loading raw fragment from store");
}

// Takes all file permits, starts a read that then has to queue, cancels it and checks that the
// target file was never made.
TEST_F(ImmutableFragmentsTest, AReadIntoAFileWithoutAFilePermitFailsBeforeAnythingIsFetched) {
  const Hash32 address = put(std::vector<std::uint8_t>(4096, 5));
  const auto target = dir / "permitless.bin";
  // One thread: the cancellation is emitted on the thread the read waits on.
  auto result = run_on_pool(
      [&]() -> asio::awaitable<StateResult<void>> {
        // Every permit of the process is taken, so the read has to wait.
        std::vector<write::detail::PermitPool::Permit> held;
        // The permits stay in the vector until this coroutine ends, which is after the read has
        // finished, so none can come free and let the read go on.
        const std::uint32_t count = write::file_read_limit_count();
        for (std::uint32_t i = 0; i < count; ++i) held.push_back(co_await write::detail::file_limit().acquire());
        auto executor = co_await asio::this_coro::executor;
        asio::cancellation_signal cancel;
        std::optional<StateResult<void>> out;
        // The read runs as a coroutine of its own on the same executor, and its completion handler
        // puts the result in out. The handler and the slot refer to locals here, which is sound
        // because the loop below does not leave before out is set.
        asio::co_spawn(executor, read_immutable_into_file(*access, address, target),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, StateResult<void> r) {
                         out = std::move(r);
                       }));
        // Cancelled once its wait for a permit is in place.
        while (!out) {
          // An emit that finds no cancellable wait in the slot may be lost, so it is repeated on
          // each turn. The post gives up the single thread in between; without it the read could
          // never advance and the loop would spin for ever.
          cancel.emit(asio::cancellation_type::all);
          co_await asio::post(executor, asio::use_awaitable);
        }
        co_return std::move(*out);
      }(),
      1);
  ASSERT_FALSE(result);
  EXPECT_EQ(*result.error().trace().locations.back().context, "permit failed");
  EXPECT_EQ(result.error().display(), "permit failed: Failed to acquire file limit permit");
  // The permit comes before the file is opened, so a refused read leaves not even an empty file.
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(RemoteFragmentStore, DefaultPolicyIsFiftyMillisecondsToOneSecondSixtyTimes) {
  const RemoteStoreRetry policy;
  EXPECT_EQ(policy.first_delay_ms, 50u);
  EXPECT_EQ(policy.max_delay_ms, 1000u);
  // Counts the waits, not the calls: with 60 the next test sees 61 attempts.
  EXPECT_EQ(policy.max_attempts, 60u);
  EXPECT_FLOAT_EQ(policy.jitter, 0.5f);
}

TEST(RemoteFragmentStore, SlowDownIsRetriedUntilThePolicyGivesUp) {
  std::atomic<int> attempts{0};
  RemoteStoreAttempt always_slow = [&](session::StorageSession&) -> asio::awaitable<session::TransportResult<void>> {
    attempts.fetch_add(1);
    co_return std::unexpected(error_set::TransportError::make(error_set::SlowDown{}));
  };
  // The policy's shape with millisecond steps, so the 60 waits stay short.
  auto failed = run_on_pool(store_fragments_to_remote(std::make_shared<UnusedSession>(), always_slow,
                                                      RemoteStoreRetry{1, 2, 60, 0.5f}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(attempts.load(), 61);  // the first try and one after each of the 60 waits
  EXPECT_EQ(failed.error().display(), "Failed to store fragments, remote error");
  // Giving up after SlowDown leaves a source with no deeper cause. An unexpected answer such as
  // NotFound shows the same text but keeps the original error one level further down.
  EXPECT_EQ(failed.error().source()->source(), nullptr);

  int tries = 0;
  RemoteStoreAttempt slow_then_ok = [&](session::StorageSession&) -> asio::awaitable<session::TransportResult<void>> {
    // Calls 1 and 2 are told to slow down and call 3 succeeds, so two waits are made and the
    // earlier failures leave no mark on the result.
    if (++tries < 3) co_return std::unexpected(error_set::TransportError::make(error_set::SlowDown{}));
    co_return session::TransportResult<void>{};
  };
  EXPECT_TRUE(run_on_pool(store_fragments_to_remote(std::make_shared<UnusedSession>(), slow_then_ok,
                                                    RemoteStoreRetry{1, 2, 60, 0.5f})));
  EXPECT_EQ(tries, 3);
}

// The first attempt answers SlowDown and the wait after it lasts an hour
// unless cancelled; any later attempt answers at once, so a store that went on
// after the cancelled wait would show in the count. Both ways of taking a
// cancellation: going on, and throwing at the next step.
TEST(RemoteFragmentStore, CancellingDuringASlowDownWaitEndsTheStore) {
  for (const bool throw_if_cancelled : {false, true}) {
    SCOPED_TRACE(throw_if_cancelled);
    int attempts = 0;
    RemoteStoreAttempt slow_once = [&](session::StorageSession&) -> asio::awaitable<session::TransportResult<void>> {
      // Counting comes before the answer, so the condition given to cancel_during holds as soon as
      // the first SlowDown is on its way. NotFound is not retried, so a store that wrongly went on
      // would end quickly with a count of 2.
      if (++attempts == 1) co_return std::unexpected(error_set::TransportError::make(error_set::SlowDown{}));
      co_return std::unexpected(error_set::TransportError::make(error_set::NotFound{}));
    };
    // The answer and the start of the wait run in one handler: once the first
    // attempt is counted, the store is in its wait.
    auto run = vossel::testing::cancel_during(
        throw_if_cancelled,
        [&] {
          return store_fragments_to_remote(std::make_shared<UnusedSession>(), slow_once,
                                           RemoteStoreRetry{3'600'000, 3'600'000, 60, 0.0f});
        },
        [&] { return attempts == 1; });
    // The order matters: each check makes the next one meaningful, and the last two guard the
    // dereferences of the outcome. The outcome is an optional around a result, so both layers are
    // tested.
    ASSERT_TRUE(run.paused);
    ASSERT_TRUE(run.ended);
    ASSERT_FALSE(run.escaped);
    ASSERT_TRUE(run.outcome.has_value());
    ASSERT_FALSE(run.outcome->has_value());
    // The text is the same in both rounds, so a cancellation that arrives as an exception is
    // turned into an ordinary error before it reaches the caller.
    EXPECT_EQ(run.outcome->error().display(),
              "storing fragment to remote: the caller stopped waiting for the operation");
    EXPECT_EQ(attempts, 1);
  }
}

// Three kinds pass through with their own text, while NotFound is folded into Internal with a
// general message and survives just as the cause.
TEST(RemoteFragmentStore, OutcomesAreClassifiedByKind) {
  struct Case {
    error_set::TransportError error;
    error_set::KindId kind;
    std::string display;
  };
  const Case cases[] = {
      {error_set::TransportError::make(error_set::NotAuthenticated{}), error_set::KindId::NotAuthenticated,
       "Not authenticated"},
      {error_set::TransportError::make(error_set::NotAuthorized{}), error_set::KindId::NotAuthorized,
       "Not authorized to access repository"},
      {error_set::TransportError::make(error_set::Disconnected{}), error_set::KindId::Disconnected,
       "Disconnected from server"},
      {error_set::TransportError::make(error_set::NotFound{}), error_set::KindId::Internal,
       "Failed to store fragments, remote error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    int tries = 0;
    RemoteStoreAttempt once = [&](session::StorageSession&) -> asio::awaitable<session::TransportResult<void>> {
      ++tries;
      co_return std::unexpected(c.error);
    };
    // Uses the default policy. None of these answers is SlowDown, so its delays never come into
    // play.
    auto failed = run_on_pool(store_fragments_to_remote(std::make_shared<UnusedSession>(), once));
    ASSERT_FALSE(failed);
    EXPECT_EQ(tries, 1);  // never waited
    EXPECT_EQ(failed.error().kind(), c.kind);
    EXPECT_EQ(failed.error().display(), c.display);
    // For the kinds passed through, the context is found in the trace but not in the displayed
    // text, which equals the bare message. Internal is checked through its chain of sources
    // instead.
    if (c.kind != error_set::KindId::Internal) {
      EXPECT_EQ(*failed.error().trace().locations.back().context, "storing fragment to remote");
    } else {
      ASSERT_NE(failed.error().source()->source(), nullptr);
      EXPECT_EQ(failed.error().source()->source()->display(), "Not found");
    }
  }
}

}  // namespace
}  // namespace vossel::state
