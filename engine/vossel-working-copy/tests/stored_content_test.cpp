/*
 * Checks how stored content becomes files in a working folder: whole-file replacement, content the
 * store lacks, node writes with mode and time, and the syncs an operation leaves to its finish.
 * The fixture opens a local store in a temporary folder; `put` stores bytes and returns their
 * address, and `context` reads from the same store and partition, so a test joins the two through
 * a FilesystemOperation. The program also defines `syncfs` and `fsync`, steered by two
 * process-wide flags, so a test that raises a flag has to lower it before other writes run.
 */
#include "vossel/working_copy/fs/stored_content.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "revision_test_support.hpp"
#include "vossel/content/fragment_engine.hpp"
#include "vossel/content/store_target.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/store/open_store.hpp"

// The sync calls of this test program are its own: while told to, they
// fail as a device that lost the writes does.
namespace {
// Atomic because a coroutine body under run_on_pool raises a flag that the test body lowers again
// afterwards.
std::atomic<bool> refuse_file_system_syncs{false};
std::atomic<bool> refuse_folder_syncs{false};
}  // namespace

// The noexcept matches glibc's declaration, which a redefinition may not contradict. The real work
// goes through the raw system call, since calling syncfs by name here would recurse without end.
extern "C" int syncfs(int fd) noexcept {
  if (refuse_file_system_syncs.load()) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_syncfs, fd));
}

extern "C" int fsync(int fd) {
  struct stat st {};
  // Refuses directories only, so syncing a file's own data still works while the flag is up. With
  // the flag down, the short circuit skips the extra fstat.
  if (refuse_folder_syncs.load() && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace vossel::working_copy::test {
namespace {

using vossel::testing::run_on_pool;

// `put` stores under this partition and `context` reads from it; the two must agree for a test to
// find its own content.
constexpr storage::Partition kPartition{0x51, 0x52};
constexpr storage::Id16 kTail{0x7a};

// A real local store in a temporary folder, with content stored into it.
class StoredContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = run_await(store::open_local_immutable_store(store::StoreOptions{dir_ / "store", store::kDefaultTuning, {}}));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use store_
    // without checking it.
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    opened->claim.reset();
    store_ = opened->store;
    fs::create_directory(dir_ / "work");
  }

  storage::Address put(const io::Bytes& content, std::uint64_t chunk) {
    content::FragmentStoreRequest request;
    request.content = std::make_shared<const io::Bytes>(content);
    request.length = content.size();
    request.fixed_chunk_size = chunk;
    request.options.target = std::make_shared<content::ImmutableStoreTarget>(store_, kPartition);
    request.options.tail = kTail;
    auto result = run_on_pool(content::store_fragment_tree(std::move(request)), 2);
    EXPECT_TRUE(result && *result);
    // ASSERT cannot be used in a function that returns a value, so a failed store is recorded by
    // the EXPECT and a default address goes back to the caller.
    return result && *result ? (*result)->address : storage::Address{};
  }

  read::ReadContext context() const {
    read::ReadContext c;
    c.store = store_;
    c.partition = kPartition;
    c.settings.use_peer = false;
    c.settings.report_local_failures = true;
    return c;
  }

  // Declared before store_ so that it is destroyed after it: the fixture drops its hold on the
  // store before the folder goes away.
  TempDir dir_;
  std::shared_ptr<store::ImmutableStorage> store_;
};

// Repeatable bytes for a given seed. The product alone would repeat every 256 bytes; the shifted
// index changes that: with seed 1, index 0 gives 1 and index 256 gives 1 ^ 2 = 3.
io::Bytes bytes_of(std::size_t size, std::uint8_t seed) {
  io::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 7));
  return out;
}

// Covers a new name and an existing one, each written through the same operation. The listing at
// the end would show any extra file left beside the two targets.
TEST_F(StoredContentTest, WritesWholeFilesOverWhatWasThere) {
  const io::Bytes small = bytes_of(1000, 1);
  const io::Bytes large = bytes_of(300'000, 2);
  const storage::Address one_piece = put(small, 0);
  // At 65,536 bytes a chunk, 300,000 bytes take five chunks, the last of 37,856 bytes, so this
  // write has to join several pieces.
  const storage::Address tree = put(large, 64 * 1024);
  write_file(dir_ / "work/old.bin", "previous content");
  auto op = FilesystemOperation::native((dir_ / "work").string());

  for (auto [name, address, want] : {std::tuple{"new.bin", one_piece, &small}, std::tuple{"old.bin", tree, &large}}) {
    auto written = run_on_pool(provider_write_stored_content(op, VosselPath::from_display(name), context(), address));
    ASSERT_TRUE(written && *written) << name;
    // Three layers are unwrapped in turn: the result of the pool run, the provider's result, and
    // the optional metadata inside it.
    ASSERT_TRUE(written->value().has_value());
    EXPECT_EQ((*written)->value().kind, PathKind::File);
    EXPECT_EQ((*written)->value().size, want->size());
    const std::string text = read_file(dir_ / "work" / name);
    EXPECT_TRUE(io::Bytes(text.begin(), text.end()) == *want) << name;
  }
  EXPECT_EQ(tree_listing(dir_ / "work"), (std::vector<std::string>{"new.bin", "old.bin"})) << "no temporary file left";
  EXPECT_TRUE(op->modified.load());
}

// The address is made up and never stored, so the read has to fail. The failure arrives as the
// provider's error, not as a failed pool run, and the old file keeps its text.
TEST_F(StoredContentTest, MissingContentKeepsTheTargetAndSaysSo) {
  write_file(dir_ / "work/kept", "mine");
  auto op = FilesystemOperation::native((dir_ / "work").string());
  storage::Address nowhere;
  nowhere.hash.fill(0x42);
  nowhere.tail = kTail;
  auto written = run_on_pool(provider_write_stored_content(op, VosselPath::from_display("kept"), context(), nowhere));
  ASSERT_TRUE(written);
  ASSERT_FALSE(written->has_value());
  EXPECT_EQ(*written->error().trace().locations.back().context, "Failed to read file");
  EXPECT_EQ(read_file(dir_ / "work/kept"), "mine");
}

TEST_F(StoredContentTest, NodeWritesSetTheModeCountAndQueueTheirTime) {
  const io::Bytes content = bytes_of(5000, 3);
  const storage::Address address = put(content, 0);
  auto op = FilesystemOperation::native((dir_ / "work").string());
  std::uint64_t counted = 0;
  // Captures the total by reference, so it adds up over both the real and the dry run: 5,000 after
  // the first, 10,000 after the second.
  auto count = [&](std::uint64_t size) { counted += size; };
  ModifiedTimeKeyForm form;
  form.repository_id.fill(3);

  auto written = run_on_pool(write_node_content_to_file(op, form, context(), VosselPath::from_display("tool"),
                                                        StoredFile{address, content.size(), true}, count));
  ASSERT_TRUE(written && *written);
  EXPECT_EQ((*written)->executable, Executable::Yes);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "work/tool").c_str(), &st), 0);
  // All three execute bits are required; an owner-only bit would give 0100 and fail.
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  EXPECT_EQ(counted, content.size());
  auto records = op->modified_time_records.take_full();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, modified_time_record_key(form.repository_id, "tool"));
  // The queued time must be the very one the returned metadata reports, so that the two cannot
  // disagree about the file.
  EXPECT_EQ(records[0].second, (*written)->modified_ms);
  EXPECT_GT(records[0].second, 0u);

  // A dry run writes and queues nothing, but counts and describes the file.
  auto dry = FilesystemOperation::native((dir_ / "work").string(), true);
  auto described = run_on_pool(write_node_content_to_file(dry, form, context(), VosselPath::from_display("other"),
                                                          StoredFile{address, content.size(), false}, count));
  ASSERT_TRUE(described && *described);
  // The dry run creates no file, and the modification time it describes is 0.
  EXPECT_EQ(**described, (PathMetadata{PathKind::File, Executable::No, content.size(), 0}));
  EXPECT_EQ(counted, 2 * content.size());
  EXPECT_FALSE(fs::exists(dir_ / "work/other"));
  EXPECT_TRUE(dry->modified_time_records.take_full().empty());
  EXPECT_FALSE(dry->modified.load());
}

// Each file is synced before it takes its name; the folders it landed in are
// synced once, when the operation finishes, not once per file.
TEST_F(StoredContentTest, FoldersOfWrittenFilesWaitForTheOperationsFinish) {
  const storage::Address address = put(bytes_of(700, 4), 0);
  fs::create_directories(dir_ / "work/a");
  fs::create_directories(dir_ / "work/b");
  auto op = FilesystemOperation::native((dir_ / "work").string());
  for (const char* name : {"a/x", "a/y", "b/z"}) {
    auto written = run_on_pool(provider_write_stored_content(op, VosselPath::from_display(name), context(), address));
    ASSERT_TRUE(written && *written) << name;
  }
  // Three files but two entries: a/x and a/y share the folder a, so the second write into it adds
  // nothing.
  EXPECT_EQ(op->folders_to_sync.size(), 2u);
  EXPECT_TRUE(op->folders_to_sync.contains((dir_ / "work/a").native()));
  EXPECT_TRUE(op->folders_to_sync.contains((dir_ / "work/b").native()));
  auto finished = run_on_pool(finish_filesystem_operation(op));
  ASSERT_TRUE(finished && *finished);
  EXPECT_EQ(op->folders_to_sync.size(), 0u);
}

// The files and names an operation left to its finish are durable only once
// the finish synced them: a sync that fails fails the finish, and the
// bracket reports it rather than the body's success.
TEST_F(StoredContentTest, AFailedSyncAtTheFinishFailsTheOperation) {
  const storage::Address address = put(bytes_of(700, 5), 0);
  struct Case {
    const char* name;
    bool sync_files_at_finish;
    std::atomic<bool>* refused;
  };
  const Case cases[] = {
      {"deferred files, file system sync refused", true, &refuse_file_system_syncs},
      {"synced files, folder sync refused", false, &refuse_folder_syncs},
  };
  auto provider = std::make_shared<OsFilesystemProvider>((dir_ / "work").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The captures are references to locals of this loop and test; they stay valid because
    // run_on_pool hands back the result before the iteration ends.
    auto body = [&](std::shared_ptr<FilesystemOperation> op) -> asio::awaitable<ProviderResult<void>> {
      op->sync_files_at_finish = c.sync_files_at_finish;
      auto written = co_await provider_write_stored_content(op, VosselPath::from_display("f"), context(), address);
      if (!written) co_return std::unexpected(std::move(written).error());
      // Raised only after the write succeeded, so the refusal can hit nothing but the syncs done
      // at the finish. Raised earlier, it could fail the write itself and the test would see a
      // different error.
      c.refused->store(true);
      co_return ProviderResult<void>{};
    };
    auto result = run_on_pool(run_filesystem_operation(provider, body));
    // Lowered before the assertions, because a failing ASSERT returns at once and would leave the
    // refusal on for later tests.
    c.refused->store(false);
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value());
    // Contexts are appended as the error travels outwards: the last frame is the finish, the one
    // before it the sync step.
    const auto& frames = result->error().trace().locations;
    ASSERT_GE(frames.size(), 2u);
    ASSERT_TRUE(frames.back().context && frames[frames.size() - 2].context);
    EXPECT_EQ(*frames.back().context, kFinishOperationContext);
    EXPECT_EQ(*frames[frames.size() - 2].context, kSyncWrittenFilesContext);
    // The failed finish does not undo the write: the file is in place at full size, and the second
    // case writes over it.
    EXPECT_EQ(fs::file_size(dir_ / "work/f"), 700u);
  }
}

}  // namespace
}  // namespace vossel::working_copy::test
