/*
 * Checks how fragments get to the remote: the query for those it already holds, the marking of
 * local entries, and the upload of a single fragment. An upload gets its content across through a
 * storage write step, through an association made by the server, or by loading the payload and
 * putting it on the session; then it counts the fragment and marks the local entry.
 * RecordingSession plays the server and notes what arrives, and UnmarkableStorage refuses the
 * marking. Each test has one repository and one session, and shared() wraps them in a new handle
 * for each call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "branch_test_fixture.hpp"
#include "vossel/branch/fragment_upload.hpp"
#include "vossel/storage/content_hash.hpp"
#include "vossel/testing/cancel_during.hpp"
#include "vossel/testing/forwarding_storage.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::branch::test {
namespace {

using service_client::FragmentQueryClient;

class RecordingQueries final : public FragmentQueryClient {
 public:
  // One entry for each batch, in the order sent, so a test sees both how many queries were made
  // and what each one held.
  std::vector<std::vector<FragmentAddress>> asked;
  asio::awaitable<service_client::FragmentQueryResult> query_fragments(std::span<const FragmentAddress> batch) override {
    // The span only borrows the caller's addresses, so they are copied to outlast the call.
    asked.emplace_back(batch.begin(), batch.end());
    // The answer has one status byte for each address in the batch, in the same order.
    co_return std::vector<std::uint8_t>(batch.size(), service_client::kFragmentHeld);
  }
};

class RecordingSession final : public session::StorageSession {
 public:
  std::mutex lock;
  std::vector<std::pair<FragmentAddress, std::vector<std::uint8_t>>> puts;  // guarded by lock
  // Set before an upload starts and read without the lock, so it must not change while one is
  // running.
  std::optional<error_set::TransportError> failure;

  asio::awaitable<std::expected<session::SessionTransport, error_set::StorageError>> acquire_session_transport()
      override {
    // Uploads are meant to go through poll_put and poll_copy; one that asked for a raw transport
    // would get this error.
    co_return std::unexpected(error_set::StorageError::make(error_set::NotSupported{"no transport in tests"}));
  }
  asio::awaitable<session::TransportResult<void>> poll_put(session::PutRequest request) override {
    // Returns before anything is noted, so puts lists accepted payloads only. The failure is
    // copied and stays in force until a test resets it.
    if (failure) co_return std::unexpected(*failure);
    std::lock_guard guard(lock);
    // The payload is copied out, because the request ends with this call and the tests look at the
    // bytes later.
    puts.emplace_back(request.address, std::vector<std::uint8_t>(request.payload.begin(), request.payload.end()));
    co_return session::TransportResult<void>{};
  }
  bool copies = false;       // the server duplicates associations
  bool copies_slowly = false;  // every copy is answered SlowDown
  // Counted before any answer is chosen, so refused and slowed copies count too. It is atomic
  // because it is changed without the lock.
  std::atomic<int> copy_calls{0};
  asio::awaitable<session::TransportResult<void>> poll_copy(session::CopyRequest) override {
    ++copy_calls;
    // Slowness is looked at before copies, so with both flags set the answer is SlowDown. With
    // neither set, the server does not support copying.
    if (copies_slowly) co_return std::unexpected(error_set::TransportError::make(error_set::SlowDown{}));
    if (copies) co_return session::TransportResult<void>{};
    co_return std::unexpected(error_set::TransportError::make(error_set::NotSupported{"copy"}));
  }
  session::ConnectionStatus current_connection_status() const override { return session::ConnectionStatus::Connected; }
};

// A local store whose entries cannot be marked: puts without payload (and,
// when asked, entry reads) are refused.
class UnmarkableStorage final : public vossel::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  // Off by default, so the entry can be read and the marking fails at the put. When on, it already
  // fails at the read.
  bool refuse_reads = false;
  F<store::MetadataResult> read_metadata(storage::Partition p, storage::Address a) override {
    if (refuse_reads) return refuse<store::MetadataResult>();
    return inner_->read_metadata(p, a);
  }
  F<void> put_fragment(storage::Partition p, storage::Address a, storage::Fragment h,
                       std::optional<std::vector<std::uint8_t>> payload, bool force) override {
    // Marking changes an entry without sending its content again, so it arrives as a put with no
    // payload. Puts that carry one pass through.
    if (!payload) return refuse<void>();
    return inner_->put_fragment(p, a, h, std::move(payload), force);
  }

 private:
  // A template, because reads and puts have different result types but fail with the same error.
  template <class T>
  F<T> refuse() {
    co_return std::unexpected(storage::StoreError::internal("the local store is read-only"));
  }
};

// Sets one byte in each part. The hash is not computed from any content, so the tests can use such
// an address for a fragment that is not stored.
FragmentAddress address_of(std::uint8_t hash, std::uint8_t tail) {
  FragmentAddress a;
  a.hash[0] = hash;
  a.tail[0] = tail;
  return a;
}

class FragmentUploadTest : public ::testing::Test {
 protected:
  BranchRepo repo{/*with_remote=*/false};
  std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();

  // With `store`, the repository reads and writes through it.
  SharedRepository shared(bool with_session = true, std::shared_ptr<store::ImmutableStorage> store = nullptr) {
    // Handle and access are both copied, so a session or store set here does not change
    // repo.handle. Unless replaced, the store itself is shared, which is why entry_flags sees the
    // marks an upload makes.
    auto handle = std::make_shared<RepositoryHandle>(repo.handle);
    auto access = std::make_shared<state::StoreAccess>(*repo.handle.access);
    // Left out, the access has no connection, which is the state the NotConnected check needs.
    if (with_session) access->connection = session;
    if (store) access->store = std::move(store);
    handle->access = access;
    return handle;
  }

  // A fragment stored here in full; its address.
  FragmentAddress store_fragment(std::string_view text) {
    std::vector<std::uint8_t> payload(text.begin(), text.end());
    FragmentAddress address;
    // The address is the real hash of the content, so the entry agrees with its payload when the
    // upload loads it.
    address.hash = storage::content_hash(payload);
    address.tail[0] = 0x5A;
    // The flags start at zero, so the on-remote bit is clear, and both sizes are the payload's
    // length: "payload to push" gives 0, 15 and 15.
    storage::Fragment header{0, static_cast<std::uint32_t>(payload.size()), payload.size()};
    auto put = run_await(repo.handle.access->store->put_fragment(repo.handle.id, address, header, payload, false));
    EXPECT_TRUE(put) << put.error().display();
    return address;
  }
  std::uint32_t entry_flags(const FragmentAddress& address) {
    auto entry = run_await(repo.handle.access->store->read_metadata(repo.handle.id, address));
    // A failed read gives all bits set, so a check that the on-remote bit is clear cannot pass
    // just because the entry could not be read.
    return entry ? entry->header.flags : 0xFFFFFFFF;
  }
};

TEST(FragmentQuery, ListsAreSortedAndFreedOfDuplicates) {
  struct Case {
    std::vector<FragmentAddress> given;
    std::vector<FragmentAddress> sent;
  } cases[] = {
      {{}, {}},
      {{address_of(9, 0)}, {address_of(9, 0)}},
      {{address_of(9, 0), address_of(1, 0), address_of(9, 0), address_of(1, 0)}, {address_of(1, 0), address_of(9, 0)}},
      {{address_of(4, 2), address_of(4, 1)}, {address_of(4, 1), address_of(4, 2)}},  // tails alone differ
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<RecordingQueries>();
    auto answer = run_await(query_existing_fragments_on_remote(client, c.given));
    ASSERT_TRUE(answer);
    // Each list goes out as a single batch, and the empty list is sent too rather than skipped.
    ASSERT_EQ(client->asked.size(), 1u);
    EXPECT_EQ(client->asked[0], c.sent);
    // The answer follows the list that was sent, not the one given: four addresses with two
    // repeats get two status bytes, so a caller cannot match them by its own positions.
    EXPECT_EQ(answer->size(), c.sent.size());
  }
}

TEST_F(FragmentUploadTest, MarkingSetsTheOnRemoteBitOfFullEntriesOnly) {
  const FragmentAddress stored = store_fragment("marked content");
  const FragmentAddress missing = address_of(0x33, 0x01);
  // The hash is what makes an address name a fragment. A zero hash is left out even with a tail
  // set, so three addresses give two attempts.
  FragmentAddress zero;  // names no fragment
  zero.tail[0] = 0x01;
  auto report = run_await(mark_fragments_on_remote(shared(), {stored, missing, zero}));
  EXPECT_EQ(report.attempted, 2u);
  // A fragment with no local entry has nothing to mark. It counts as attempted, not as failed.
  EXPECT_EQ(report.failed, 0u);
  EXPECT_EQ(entry_flags(stored) & kFragmentOnRemoteFlag, kFragmentOnRemoteFlag);
  auto absent = run_await(repo.handle.access->store->read_metadata(repo.handle.id, missing));
  ASSERT_TRUE(absent);
  // The marking must not create an entry for a fragment that is not here; the read succeeds and
  // reports no match.
  EXPECT_EQ(absent->level, storage::MatchLevel::MatchNone);
}

TEST_F(FragmentUploadTest, MarkingManyAttemptsEveryAddress) {
  std::vector<FragmentAddress> many;
  for (int i = 0; i < 2500; ++i) {
    FragmentAddress a;
    // The counter is split over two bytes so that all 2500 addresses differ: 2499 becomes 0xC3 and
    // 0x09. The third byte keeps the address for 0 from having a zero hash, which would not be
    // attempted.
    a.hash[0] = static_cast<std::uint8_t>(i & 0xFF);
    a.hash[1] = static_cast<std::uint8_t>(i >> 8);
    a.hash[2] = 1;
    many.push_back(a);
  }
  auto report = run_await(mark_fragments_on_remote(shared(), many));
  EXPECT_EQ(report.attempted, 2500u);
  EXPECT_EQ(report.failed, 0u);
}

TEST_F(FragmentUploadTest, AnUploadSendsThePayloadCountsAndMarks) {
  const FragmentAddress address = store_fragment("payload to push");
  auto progress = std::make_shared<PushUploadProgress>();
  // A second progress around the first, as for a push that is part of a larger one. Both must
  // count the fragment.
  progress->enclosing = std::make_shared<PushUploadProgress>();
  progress->track_enclosing = true;
  // The empty step and the false flag turn the storage write off, so the payload is loaded and put
  // on the session.
  auto uploaded = run_await(upload_fragment(FragmentUploadJob{shared(), address, progress, {}, false}));
  ASSERT_TRUE(uploaded) << uploaded.error().display();
  ASSERT_EQ(session->puts.size(), 1u);
  EXPECT_EQ(session->puts[0].first, address);
  EXPECT_EQ(std::string(session->puts[0].second.begin(), session->puts[0].second.end()), "payload to push");
  EXPECT_EQ(progress->fragments.load(), 1u);
  EXPECT_EQ(progress->enclosing->fragments.load(), 1u);
  // "payload to push" has 15 bytes, counted once when loaded and once when sent.
  EXPECT_EQ(progress->loaded_bytes.load(), 15u);
  EXPECT_EQ(progress->uploaded_bytes.load(), 15u);
  EXPECT_EQ(entry_flags(address) & kFragmentOnRemoteFlag, kFragmentOnRemoteFlag);
}

TEST_F(FragmentUploadTest, TheStorageWriteStepDecidesFirst) {
  const FragmentAddress address = store_fragment("offered first");
  int offered = 0;
  const auto step = [&offered](StorageWriteOutcome outcome) -> StorageWriteStep {
    // The step keeps a reference to offered, which has to outlive it, but its own copy of the
    // outcome, since that parameter is gone once the factory returns.
    return [&offered, outcome](const FragmentAddress&) -> asio::awaitable<StorageWriteReport> {
      ++offered;
      StorageWriteReport report{outcome, std::nullopt};
      // Only a failure carries a reason, and it has to reach the caller with its kind kept.
      if (outcome == StorageWriteOutcome::Failed)
        report.failure = PushError::make(error_set::Disconnected{});
      co_return report;
    };
  };
  auto progress = std::make_shared<PushUploadProgress>();
  // Stored: never loaded, never put, counted and marked.
  ASSERT_TRUE(run_await(upload_fragment({shared(), address, progress, step(StorageWriteOutcome::Stored), true})));
  EXPECT_TRUE(session->puts.empty());
  EXPECT_EQ(progress->fragments.load(), 1u);
  EXPECT_EQ(progress->loaded_bytes.load(), 0u);
  EXPECT_EQ(entry_flags(address) & kFragmentOnRemoteFlag, kFragmentOnRemoteFlag);
  // Not accepted: loaded and put here.
  ASSERT_TRUE(run_await(upload_fragment({shared(), address, progress, step(StorageWriteOutcome::NotAccepted), true})));
  // The entry was marked as on the remote by the upload before, yet it is put again: the mark
  // alone does not make an upload skip the fragment.
  EXPECT_EQ(session->puts.size(), 1u);
  // Failed: reported as what it was.
  auto failed = run_await(upload_fragment({shared(), address, progress, step(StorageWriteOutcome::Failed), true}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<error_set::Disconnected>());
  // The step was asked once per upload, and a failure did not make the upload offer the fragment
  // again.
  EXPECT_EQ(offered, 3);
  // Failed without a reason: the store is taken as overloaded.
  const StorageWriteStep gave_up = [](const FragmentAddress&) -> asio::awaitable<StorageWriteReport> {
    co_return StorageWriteReport{StorageWriteOutcome::Failed, std::nullopt};
  };
  auto busy = run_await(upload_fragment({shared(), address, progress, gave_up, true}));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is<error_set::SlowDown>()) << busy.error().display();
  // Still the single put from the NotAccepted case: a failed storage write ends the upload and
  // does not fall back to the session.
  EXPECT_EQ(session->puts.size(), 1u);
}

TEST_F(FragmentUploadTest, FailuresCarryTheirStep) {
  // Nothing is stored under this address, so the upload stops at loading. The null progress shows
  // that counting is optional.
  auto missing = run_await(upload_fragment({shared(), address_of(0x44, 0x02), nullptr, {}, false}));
  ASSERT_FALSE(missing);
  // The push error is turned into a BranchError for has_context, and its trace must come along
  // with it.
  EXPECT_TRUE(has_context(BranchError(missing.error()), "loading fragment payload"));

  const FragmentAddress address = store_fragment("refused by the server");
  session->failure = error_set::TransportError::make(error_set::NotAuthorized{});
  auto refused = run_await(upload_fragment({shared(), address, nullptr, {}, false}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::NotAuthorized>());
  EXPECT_TRUE(has_context(BranchError(refused.error()), "putting fragment to remote"));
  // The mark is set only after the server has accepted the fragment, so a refused put has to leave
  // the bit clear.
  EXPECT_EQ(entry_flags(address) & kFragmentOnRemoteFlag, 0u);

  // The injected failure is still set on the session, so NotConnected shows that the upload never
  // got that far.
  auto no_session = run_await(upload_fragment({shared(false), address, nullptr, {}, false}));
  ASSERT_FALSE(no_session);
  EXPECT_TRUE(no_session.error().is<error_set::NotConnected>());
}

TEST_F(FragmentUploadTest, AFragmentTheServerHoldsIsPushedEvenWhenMarkingFails) {
  const FragmentAddress address = store_fragment("held by the server");
  const StorageWriteStep stored = [](const FragmentAddress&) -> asio::awaitable<StorageWriteReport> {
    co_return StorageWriteReport{StorageWriteOutcome::Stored, std::nullopt};
  };
  struct Case {
    const char* name;
    bool associate;
    bool via_storage_write;
    bool refuse_reads;
    std::size_t puts;  // payloads the session received
  } cases[] = {
      {"uploaded, marking put refused", false, false, false, 1},
      {"stored by the write step, entry read refused", false, true, true, 0},
      {"associated by the server, marking put refused", true, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session is shared by all cases, so what it received is cleared and its copy answer set
    // anew. The address can be reused because no case manages to mark it.
    session->puts.clear();
    session->copies = c.associate;
    auto store = std::make_shared<UnmarkableStorage>(repo.handle.access->store);
    store->refuse_reads = c.refuse_reads;
    const SharedRepository repository = shared(true, store);
    auto progress = std::make_shared<PushUploadProgress>();
    FragmentUploadJob job{repository, address, progress, c.via_storage_write ? stored : StorageWriteStep{},
                          c.via_storage_write};
    job.associate = c.associate;
    // Capturing starts before the upload, so the warning about the failed marking is caught.
    vossel::testing::LogCapture logs(base::kLogWarn);
    auto uploaded = run_await(upload_fragment(std::move(job)));
    EXPECT_TRUE(uploaded) << uploaded.error().display();
    EXPECT_EQ(session->puts.size(), c.puts);
    // The server has the content, so the fragment counts as pushed. The lost mark changes only
    // what the local entry says.
    EXPECT_EQ(progress->fragments.load(), 1u);
    // Read through repo.handle, whose store was not wrapped, so this works even in the case where
    // the upload's own entry reads are refused.
    EXPECT_EQ(entry_flags(address) & kFragmentOnRemoteFlag, 0u);
    std::size_t warned = 0;
    for (const auto& line : logs.lines())
      warned += line.message.find("could not be marked as on the remote") != std::string::npos ? 1 : 0;
    // Exactly one warning for each fragment: the failure may not be silent, nor be reported at
    // several levels.
    EXPECT_EQ(warned, 1u);
  }
}

// The server answers every copy SlowDown; a push cancelled during the wait
// after the first asks for no second copy and uploads nothing in its place.
// Both ways of taking a cancellation: going on, and throwing at the next step.
TEST_F(FragmentUploadTest, CancellingDuringAnAssociationWaitEndsTheUpload) {
  const FragmentAddress address = store_fragment("associated slowly");
  for (const bool throw_if_cancelled : {false, true}) {
    SCOPED_TRACE(throw_if_cancelled);
    session->copies_slowly = true;
    // Both rounds use the same session, and the conditions below compare this count with 1, so it
    // has to start at zero each time.
    session->copy_calls = 0;
    auto progress = std::make_shared<PushUploadProgress>();
    FragmentUploadJob job{shared(), address, progress, {}, false};
    job.associate = true;
    // The answer and the start of the wait run in one handler.
    auto run = vossel::testing::cancel_during(
        throw_if_cancelled, [&] { return upload_fragment(job); }, [&] { return session->copy_calls == 1; },
        [&] { return session->copy_calls > 1 || !session->puts.empty(); });
    // paused shows that the wait was reached at all; without it, a run that ended early would pass
    // for a cancelled one.
    ASSERT_TRUE(run.paused);
    ASSERT_TRUE(run.ended);
    // Even when the cancellation is thrown at the next step, it must come back as an error value
    // and not leave the upload as an exception.
    ASSERT_FALSE(run.escaped);
    ASSERT_TRUE(run.outcome.has_value());
    ASSERT_FALSE(run.outcome->has_value());
    EXPECT_EQ(run.outcome->error().display(),
              "associating fragment on the remote: the caller stopped waiting for the operation");
    EXPECT_EQ(session->copy_calls, 1);
    EXPECT_TRUE(session->puts.empty());
    // A cancelled upload is neither counted nor marked, so the local entry does not claim that the
    // remote holds the fragment.
    EXPECT_EQ(progress->fragments.load(), 0u);
    EXPECT_EQ(entry_flags(address) & kFragmentOnRemoteFlag, 0u);
  }
}

}  // namespace
}  // namespace vossel::branch::test
