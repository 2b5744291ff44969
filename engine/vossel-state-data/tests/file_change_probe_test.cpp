#include "vossel/state_data/file_change_probe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "call_context.hpp"
#include "forwarding_mutable_storage.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/state/modified_time_table.hpp"
#include "vossel/storage/content_hash.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state_data {
namespace {

using state::PathValue;

constexpr std::uint64_t kOldTime = 1'000'000;  // long before any probe time
constexpr std::uint64_t kFuture = ~std::uint64_t{0} >> 1;

state::Node node_for(const std::string& content) {
  state::Node node;
  node.flags = state::node_flags::File;
  node.size = content.size();
  const auto hash = storage::content_hash(
      std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  std::copy(hash.begin(), hash.end(), node.address.begin());
  node.address[40] = 7;  // the file identity
  return node;
}

class Probe : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  state::test::CallContext call;
  FileProbe probe;

  Probe() {
    std::filesystem::create_directories(dir / "work/.vossel");
    mutable_store::MutableStoreOptions options;  // in memory
    probe.records.store = vossel::testing::run_await(mutable_store::open_local_mutable_store(options))->store;
    probe.records.partition = state::Partition{9, 9};
    probe.records.engine_dir = dir / "work/.vossel";
    write::StoredContentSource source;
    source.store = state::test::open_store(dir / "store");
    probe.compare = stored_content_comparer(source, dir / "work");
  }

  void put(const std::string& name, const std::string& content) { vossel::testing::write_file(dir / "work" / name, content); }

  state::StateResult<ProbeOutcome> run(const FileProbeRequest& request) {
    return call.run([](FileProbe& p, FileProbeRequest r) -> asio::awaitable<state::StateResult<ProbeOutcome>> {
      co_return co_await probe_path_and_refresh_store_records(p, r);
    }(probe, request));
  }
  std::optional<std::uint64_t> record(const char* path) {
    return call.run([](const state::ModifiedTimeRepository& r, PathValue p) -> asio::awaitable<std::optional<std::uint64_t>> {
      co_return co_await state::read_modified_time_record(*r.store, r.partition, p);
    }(probe.records, PathValue::from_display(path)));
  }
  void remember(const char* path, std::uint64_t time) {
    auto pending = std::make_shared<state::RecordsStore>();
    pending->set_clock_wait(false);
    const auto value = PathValue::from_display(path);
    pending->push_store_write(state::modified_time_store_key(probe.records.partition, path::path_entry_as_str(value)),
                              time);
    call.run([](const state::ModifiedTimeRepository& r, std::shared_ptr<state::RecordsStore> p) -> asio::awaitable<void> {
      co_await state::store_modified_time_records(r, *p);
    }(probe.records, pending));
  }
  FileProbeRequest request(const char* path, const state::Node& node, std::uint64_t size, std::uint64_t time,
                           bool same) {
    return {time, size, node, PathValue::from_display(path), same};
  }
};

TEST_F(Probe, DecisionTable) {
  put("same.txt", "hello");
  put("other.txt", "HELLO");
  const auto node = node_for("hello");
  struct Case {
    const char* name;
    const char* path;
    std::uint64_t size;
    std::uint64_t time;
    bool same;
    std::optional<std::uint64_t> remembered;
    ProbeOutcome expected;
    bool reads;
  } cases[] = {
      {"size differs, record matches", "same.txt", 6, kOldTime, true, kOldTime, ProbeOutcome::SizeChanged, false},
      {"record holds the disk time", "same.txt", 5, kOldTime, true, kOldTime, ProbeOutcome::AcceptedByTime, false},
      {"record holds another time", "same.txt", 5, kOldTime + 1, true, kOldTime, ProbeOutcome::SameContent, true},
      {"rewritten with the same size", "other.txt", 5, kOldTime + 1, true, kOldTime, ProbeOutcome::ContentChanged, true},
      {"known modified: no record read", "same.txt", 5, kOldTime, false, kOldTime, ProbeOutcome::SameContent, true},
      {"known modified, time 0", "other.txt", 5, 0, false, std::nullopt, ProbeOutcome::ContentChanged, true},
      {"time 0, same as reference", "other.txt", 5, 0, true, std::nullopt, ProbeOutcome::ContentChanged, true},
      {"file gone", "gone.txt", 5, kOldTime, true, std::nullopt, ProbeOutcome::SameUnsettled, true},
  };
  for (const auto& c : cases) {
    if (c.remembered) remember(c.path, *c.remembered);
    const auto reads = probe.content_reads.load();
    auto out = run(request(c.path, node, c.size, c.time, c.same));
    ASSERT_TRUE(out) << c.name << ": " << out.error().display();
    EXPECT_EQ(*out, c.expected) << c.name;
    EXPECT_EQ(probe.content_reads.load() - reads, c.reads ? 1u : 0u) << c.name;
  }
}

TEST_F(Probe, ANodeWithoutStoredContentIsNeverAcceptedByTime) {
  // A staged add keeps no content address until it is committed: a record
  // left at its path by an earlier file must not pass it as unchanged.
  put("new.bin", "hello");
  remember("new.bin", kOldTime);
  state::Node node = node_for("hello");
  std::fill(node.address.begin(), node.address.begin() + 32, std::uint8_t{0});
  auto out = run(request("new.bin", node, 5, kOldTime, true));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, ProbeOutcome::ContentChanged);
  EXPECT_EQ(probe.content_reads.load(), 1u);
  // An empty file has nothing to store: its record still decides.
  put("empty.bin", "");
  remember("empty.bin", kOldTime);
  state::Node empty;
  empty.flags = state::node_flags::File;
  EXPECT_EQ(run(request("empty.bin", empty, 0, kOldTime, true)).value(), ProbeOutcome::AcceptedByTime);
}

TEST_F(Probe, AnEqualComparisonIsRememberedAndAcceptedNextTime) {
  put("a.bin", "content");
  const auto node = node_for("content");
  EXPECT_EQ(run(request("a.bin", node, 7, kOldTime, true)).value(), ProbeOutcome::SameContent);
  EXPECT_EQ(record("a.bin"), kOldTime);
  // The key is the case-folded path: another spelling finds the same record.
  EXPECT_EQ(run(request("A.BIN", node, 7, kOldTime, true)).value(), ProbeOutcome::AcceptedByTime);
  EXPECT_EQ(probe.content_reads.load(), 1u);
}

// The file system's clock as a freshly written file shows it, in milliseconds.
std::uint64_t file_system_now(const std::filesystem::path& scratch) {
  vossel::testing::write_file(scratch, "t");
  struct stat info {};
  if (::stat(scratch.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

void set_file_time(const std::filesystem::path& file, std::uint64_t millis) {
  const timespec at{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1'000'000};
  const timespec both[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), both, 0), 0);
}

// A save that lands, with the same size, in the clock tick of the time the
// probe was given, right after the probe read the old bytes, keeps that time.
// The tick has passed by the time the probe could remember it; a record of
// it would vouch for the new bytes ever after. Here the tick is set a little
// ahead of the clock so that it stands for "now" however fast the probe runs.
TEST_F(Probe, ASaveInTheTickOfTheReadIsNotHiddenByARememberedTime) {
  const auto file = dir / "work/a.bin";
  const auto scratch = dir / "clock";
  put("a.bin", "content");
  const std::uint64_t tick = file_system_now(scratch) + 250;
  set_file_time(file, tick);
  const auto real = probe.compare;
  probe.compare = [&](const state::Node& node,
                      const PathValue& path) -> asio::awaitable<state::StateResult<ContentComparison>> {
    auto compared = co_await real(node, path);
    put("a.bin", "CONTENT");
    set_file_time(file, tick);
    // Waits on the clock itself: the probe goes on once the tick is over.
    for (int i = 0; i < 100000 && file_system_now(scratch) <= tick; ++i) std::this_thread::yield();
    co_return compared;
  };
  const auto node = node_for("content");
  EXPECT_EQ(run(request("a.bin", node, 7, tick, true)).value(), ProbeOutcome::SameContent);
  EXPECT_FALSE(record("a.bin"));
  probe.compare = real;
  EXPECT_EQ(run(request("a.bin", node, 7, tick, true)).value(), ProbeOutcome::ContentChanged);
}

TEST_F(Probe, TimesThatAreNotRememberedTable) {
  put("a.bin", "content");
  const auto node = node_for("content");
  // Not earlier than the probe time: may still change within the clock tick.
  EXPECT_EQ(run(request("a.bin", node, 7, kFuture, true)).value(), ProbeOutcome::SameContent);
  EXPECT_FALSE(record("a.bin"));
  // Known modified: the record is never written.
  EXPECT_EQ(run(request("a.bin", node, 7, kOldTime, false)).value(), ProbeOutcome::SameContent);
  EXPECT_FALSE(record("a.bin"));
  // The call turned records off.
  call.context->records_off = true;
  EXPECT_EQ(run(request("a.bin", node, 7, kOldTime, true)).value(), ProbeOutcome::SameContent);
  call.context->records_off = false;
  EXPECT_FALSE(record("a.bin"));
  // No engine folder: no probe time, nothing remembered.
  probe.records.engine_dir.reset();
  probe.probe_time = std::make_shared<ProbeTimeCell>();
  EXPECT_EQ(run(request("a.bin", node, 7, kOldTime, true)).value(), ProbeOutcome::SameContent);
  EXPECT_FALSE(record("a.bin"));
}

TEST_F(Probe, APendingRecordSetCollectsTheTime) {
  put("a.bin", "content");
  probe.pending = std::make_shared<state::RecordsStore>();
  EXPECT_EQ(run(request("a.bin", node_for("content"), 7, kOldTime, true)).value(), ProbeOutcome::SameContent);
  EXPECT_FALSE(record("a.bin"));
  const auto writes = probe.pending->take_store_writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].first, state::modified_time_store_key(probe.records.partition, "a.bin"));
  EXPECT_EQ(writes[0].second, kOldTime);
}

// The bucket files answer a lookup before the store, so a remembered time
// reaches them too: else the older time they keep hides it and the file is
// read again at every scan. A probe without a store still keeps it there.
TEST_F(Probe, ARememberedTimeReachesTheBucketFiles) {
  put("a.bin", "content");
  const auto node = node_for("content");
  const auto store = probe.records.store;
  for (const bool with_store : {true, false}) {
    probe.records.store = with_store ? store : nullptr;
    probe.records.table = std::make_shared<state::ModifiedTimeTable>(dir / "work/.vossel/records", false);
    const auto key = state::modified_time_cache_key("a.bin");
    const state::ModifiedTimeRecord earlier{key, kOldTime};
    probe.records.table->record_modified_times(std::span(&earlier, 1));
    const auto reads = probe.content_reads.load();
    EXPECT_EQ(run(request("a.bin", node, 7, kOldTime + 1, true)).value(), ProbeOutcome::SameContent) << with_store;
    EXPECT_EQ(probe.records.table->get_modified_time(key).value, kOldTime + 1) << with_store;
    EXPECT_EQ(run(request("a.bin", node, 7, kOldTime + 1, true)).value(), ProbeOutcome::AcceptedByTime) << with_store;
    EXPECT_EQ(probe.content_reads.load() - reads, 1u) << with_store;
  }
}

// The stored comparer settles small files with one read on the caller's
// thread and leaves anything unusual to the stored comparison.
TEST_F(Probe, StoredComparerTable) {
  put("same.txt", "hello");
  put("other.txt", "HELLO");
  put("grown.txt", "hello!");
  put("empty.txt", "");
  std::filesystem::create_directories(dir / "work/folder.txt");
  state::Node empty;
  empty.flags = state::node_flags::File;
  // A staged add: its size is known, its content was never stored.
  state::Node unstored = node_for("hello");
  std::fill(unstored.address.begin(), unstored.address.begin() + 32, std::uint8_t{0});
  struct Case {
    const char* name;
    const char* path;
    state::Node node;
    ContentComparison expected;
  } cases[] = {
      {"never stored, same bytes on disk", "same.txt", unstored, ContentComparison::Different},
      {"never stored, a folder now", "folder.txt", unstored, ContentComparison::Different},
      {"never stored, gone", "gone.txt", unstored, ContentComparison::Unsettled},
      {"same bytes", "same.txt", node_for("hello"), ContentComparison::Equal},
      {"same size, other bytes", "other.txt", node_for("hello"), ContentComparison::Different},
      {"grown since it was listed", "grown.txt", node_for("hello"), ContentComparison::Different},
      {"empty file, empty node", "empty.txt", empty, ContentComparison::Equal},
      {"gone", "gone.txt", node_for("hello"), ContentComparison::Unsettled},
      {"a folder now", "folder.txt", node_for("hello"), ContentComparison::Different},
  };
  for (const auto& c : cases) {
    auto out = call.run(probe.compare(c.node, PathValue::from_display(c.path)));
    ASSERT_TRUE(out) << c.name << ": " << out.error().display();
    EXPECT_EQ(*out, c.expected) << c.name;
  }
  auto refused = call.run(probe.compare(node_for("hello"), PathValue::from_display("bad./same.txt")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(vossel::testing::has_context(refused.error(), "placing a path below the filesystem root"));
}

TEST_F(Probe, AFifoWhereASmallFileWasIsDifferentAndHoldsNoThread) {
  const auto fifo = dir / "work/pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A comparison that opens the FIFO to read waits for a writer that never
  // comes; the watchdog plays that writer after a while so a failing run
  // ends, and says it had to.
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  bool watchdog_opened = false;
  std::thread watchdog([&] {
    std::unique_lock lk(m);
    if (cv.wait_for(lk, std::chrono::seconds(30), [&] { return finished; })) return;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    watchdog_opened = fd >= 0;
    if (fd >= 0) ::close(fd);
  });
  auto out = call.run(probe.compare(node_for("hello"), PathValue::from_display("pipe.txt")));
  {
    std::lock_guard lk(m);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  EXPECT_FALSE(watchdog_opened) << "the comparison waited on the FIFO for a writer";
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, ContentComparison::Different);
}

// Counts record reads and, when told, fails them as an unreadable bucket.
class WatchedRecords final : public mutable_store::testing::ForwardingMutableStorage {
 public:
  using ForwardingMutableStorage::ForwardingMutableStorage;
  std::atomic<int> reads{0};
  bool fail = false;
  mutable_store::MutableFuture<mutable_store::Value32> get(mutable_store::Partition16 partition,
                                                           mutable_store::Key32 key, std::uint32_t kind) override {
    reads.fetch_add(1);
    if (fail) co_return std::unexpected(storage::StoreError::internal("bucket file unreadable"));
    co_return co_await inner().get(partition, key, kind);
  }
};

TEST_F(Probe, AFailedRecordReadFailsTheProbe) {
  put("a.bin", "content");
  auto watched = std::make_shared<WatchedRecords>(probe.records.store);
  watched->fail = true;
  probe.records.store = watched;
  auto out = run(request("a.bin", node_for("content"), 7, kOldTime, true));
  ASSERT_FALSE(out) << "answered " << static_cast<int>(*out);
  EXPECT_NE(out.error().display().find("bucket file unreadable"), std::string::npos) << out.error().display();
  EXPECT_EQ(probe.content_reads.load(), 0u);
}

TEST_F(Probe, RecordsOffReadsNoRecord) {
  put("a.bin", "content");
  remember("a.bin", kOldTime);
  auto watched = std::make_shared<WatchedRecords>(probe.records.store);
  probe.records.store = watched;
  call.context->records_off = true;
  auto out = run(request("a.bin", node_for("content"), 7, kOldTime, true));
  call.context->records_off = false;
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, ProbeOutcome::SameContent) << "decided as without a record";
  EXPECT_EQ(probe.content_reads.load(), 1u);
  EXPECT_EQ(watched->reads.load(), 0);
}

TEST_F(Probe, AComparisonFailureCarriesTheContext) {
  probe.compare = [](const state::Node&, const PathValue&) -> asio::awaitable<state::StateResult<ContentComparison>> {
    co_return std::unexpected(state::internal_error("disk on fire"));
  };
  auto out = run(request("a.bin", node_for("content"), 7, kOldTime, true));
  ASSERT_FALSE(out);
  EXPECT_TRUE(vossel::testing::has_context(out.error(), "Failed to compare the file to the node"));
}

}  // namespace
}  // namespace vossel::state_data
