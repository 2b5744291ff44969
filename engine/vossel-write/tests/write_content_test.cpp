// Writing working files: empty files, one leaf, chunked trees through the
// fragment engine, hash-only writes and the local-payload request.

#include "vossel/write/write_content.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string_view>

#include "vossel/content/fragment_store.hpp"
#include "vossel/defrag/buffer_read.hpp"
#include "write_test_support.hpp"

namespace vossel::write {
namespace {

using test::FakeSession;
using test::ForwardingStore;
using vossel::testing::run_await;
using vossel::testing::TempDir;

constexpr storage::Partition kContentPartition{7, 7};
// The tail is chosen by the caller and must come back unchanged in the address; the tests expect
// just the hash part to follow from the file's bytes.
constexpr storage::Id16 kContentTail{0xaa, 0xbb};

// An empty `bytes` still creates the file. The stream flushes and closes when it goes out of
// scope, so the content is in place before a test starts the write.
void write_content_bytes(const std::filesystem::path& path, const io::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Without a session the write has just the local store to work with. The budget is made anew on
// each call, so writes in one test do not share it, and the tracker stays unset unless a test
// fills it in.
StoreContext context_for(std::shared_ptr<ForwardingStore> store, std::shared_ptr<FakeSession> session = nullptr) {
  StoreContext c;
  c.target.store = std::move(store);
  c.target.partition = kContentPartition;
  c.target.session = std::move(session);
  c.target.remote_retry = test::quick_retry();
  c.budget = content::WriteMemoryBudget::create(16384);
  return c;
}

TEST(WriteContentTest, EmptyFileIsTheZeroHashAndTouchesNothing) {
  TempDir dir;
  write_content_bytes(dir / "empty", {});
  auto store = std::make_shared<ForwardingStore>(test::open_memory_store());
  FragmentWriteOptions options;
  // Asking for the local payload makes the check stricter: even with this flag set, an empty file
  // must lead to no put at all.
  options.flags.cache_marked = true;
  auto result = run_await(write_file_content(dir / "empty", kContentTail, options, context_for(store)));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->address, (storage::Address{storage::Hash32{}, kContentTail}));
  EXPECT_EQ(result->size_content, 0u);
  EXPECT_FALSE(result->payload_present || result->evictable || result->known_locally || result->resolved_stored);
  EXPECT_EQ(store->puts, 0);
}

// Each case writes the same file three times against one store: hash only, stored, then stored
// again. The order matters, since the first write must find the store empty and the last must find
// it filled.
TEST(WriteContentTest, FilesAreStoredAsALeafOrATreeAndReadBackWhole) {
  struct Case {
    const char* name;
    std::size_t size;
    bool list;
  };
  // The sizes sit on both sides of two limits: where the reading path changes, and where one
  // fragment no longer holds the file. 262144 bytes still make a leaf, 262145 need a fragmented
  // root, and the last case is 3145745 bytes, more than twelve times the one-fragment limit.
  const Case cases[] = {
      {"one byte", 1, false},
      {"the largest file read on the calling thread", kSmallFileReadLimit, false},
      {"one byte more, read through the I/O pool", kSmallFileReadLimit + 1, false},
      {"exactly one fragment", 262144, false},
      {"one byte more", 262145, true},
      {"several chunks", 3 * 1024 * 1024 + 17, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const io::Bytes bytes = test::noise(c.size, c.size);
    write_content_bytes(dir / "file", bytes);
    auto store = std::make_shared<ForwardingStore>(test::open_memory_store());
    FragmentWriteOptions hash_only;
    hash_only.hash_only = true;
    auto hashed = run_await(write_file_content(dir / "file", kContentTail, hash_only, context_for(store)));
    ASSERT_TRUE(hashed.has_value()) << hashed.error().display();
    EXPECT_EQ(store->puts, 0) << "hash-only writes store nothing";

    auto stored = run_await(write_file_content(dir / "file", kContentTail, FragmentWriteOptions{}, context_for(store)));
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
    // The hash-only write must predict the address exactly, for a tree as well as for a leaf,
    // although it stored none of the fragments.
    EXPECT_EQ(stored->address, hashed->address);
    EXPECT_EQ(stored->address.tail, kContentTail);
    EXPECT_EQ(stored->size_content, c.size);
    EXPECT_TRUE(stored->payload_present);
    EXPECT_FALSE(stored->evictable);
    auto meta = run_await(store->read_metadata(kContentPartition, stored->address));
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->level, storage::MatchLevel::MatchFull);
    EXPECT_EQ((meta->header.flags & storage::kFragmentFlagFragmented) != 0, c.list);
    // This holds for a tree's root too: for the 262145-byte file the root's header must say
    // 262145.
    EXPECT_EQ(meta->header.size_content, c.size);
    // A leaf's address is the hash of the file's own bytes, so it can be computed here
    // independently. For a tree that comparison is not made; reading the content back covers it.
    if (!c.list) {
      EXPECT_EQ(stored->address.hash, storage::content_hash(bytes));
    }
    read::ReadContext reading;
    reading.store = store;
    reading.partition = kContentPartition;
    auto back = run_await(defrag::read_whole_content(reading, stored->address));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));

    // Writing it again finds everything in place.
    const int puts = store->puts;
    auto again = run_await(write_file_content(dir / "file", kContentTail, FragmentWriteOptions{}, context_for(store)));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->known_locally);
    // The count was taken after the storing write, so an unchanged value means that neither the
    // root nor a chunk below it was put a second time.
    EXPECT_EQ(store->puts, puts);
  }
}

TEST(WriteContentTest, TrackedTreeWithASessionEndsEvictableAfterAwaitAll) {
  TempDir dir;
  const io::Bytes bytes = test::noise(1500000, 5);
  write_content_bytes(dir / "big", bytes);
  auto store = std::make_shared<ForwardingStore>(test::open_memory_store());
  auto session = std::make_shared<FakeSession>();
  // The coroutine reports through a string because ASSERT macros use a plain return, which a
  // coroutine does not allow. It takes its inputs as parameters, which are copied into its frame,
  // instead of capturing them in the closure object.
  auto outcome = run_await([](std::filesystem::path file, std::shared_ptr<ForwardingStore> store,
                        std::shared_ptr<FakeSession> session) -> asio::awaitable<std::string> {
    auto tracker = std::make_shared<WriteTracker>();
    StoreContext context = context_for(store, session);
    context.target.tracker = tracker;
    FragmentWriteOptions options;
    options.flags.writer_mark = true;
    auto root = co_await write_file_content(file, kContentTail, options, std::move(context));
    if (!root) co_return root.error().display();
    // The root's metadata is read after this wait, because the tracked work has to end before the
    // evictable flag can be expected.
    auto all = co_await await_all(std::move(tracker));
    if (!all) co_return all.error().display();
    auto meta = co_await store->read_metadata(kContentPartition, root->address);
    if (!meta || meta->level != storage::MatchLevel::MatchFull) co_return "root not stored";
    if ((meta->header.flags & 0x20000) == 0) co_return "writer flag missing on the root";
    if ((meta->header.flags & storage::kFlagEvictable) == 0) co_return "root not evictable";
    co_return "ok";
  }(dir / "big", store, session));
  EXPECT_EQ(outcome, "ok");
  // 1500000 bytes exceed one fragment, so there must be a root and at least one chunk. The bound
  // stays this low so that it does not depend on where chunks are cut.
  EXPECT_GE(session->puts, 2);
  EXPECT_EQ(session->puts, store->puts) << "every fragment was uploaded once and stored once";
  // The headers are recorded put by put, so a fragment first stored without the flag and corrected
  // by a later put would also fail here.
  for (const auto& h : store->put_headers()) EXPECT_NE(h.flags & storage::kFlagEvictable, 0u);
}

// The fake session accepts the upload in both cases, so the fragment is evictable either way; the
// request flag alone decides whether the payload also stays in the local store.
TEST(WriteContentTest, LocalPayloadRequestKeepsTheBytesWhenTheServerHoldsThem) {
  struct Case {
    bool cache_marked;
    bool present;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    auto store = std::make_shared<ForwardingStore>(test::open_memory_store());
    auto session = std::make_shared<FakeSession>();
    FragmentWriteOptions options;
    options.flags.cache_marked = c.cache_marked;
    auto result = run_await(store_leaf_fragment(test::noise(4096, 8), kContentTail, options, context_for(store, session)));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_TRUE(result->evictable);
    EXPECT_EQ(result->payload_present, c.present);
    // This must stop the test on a mismatch, since the next line indexes the first header.
    ASSERT_EQ(store->put_headers().size(), 1u);
    EXPECT_EQ((store->put_headers()[0].flags & storage::kFlagCacheMarked) != 0, c.cache_marked);
  }
}

// What a small file's read on the calling thread leaves to the ordinary
// path ends as it always did there.
TEST(WriteContentTest, SmallPathsOutOfTheOrdinaryEndAsThroughThePool) {
  TempDir dir;
  std::filesystem::create_directories(dir / "folder");
  // The two files get different bytes, so the hash compared at the end tells which of them was
  // read.
  write_content_bytes(dir / "target", test::noise(100, 3));
  std::filesystem::create_symlink(dir / "target", dir / "link");
  write_content_bytes(dir / "locked", test::noise(100, 4));
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::none);
  // A privileged user can read the file despite its empty permissions. The expected result is
  // therefore taken from what this process may do, not fixed to a failure.
  const bool root_reads_anything = ::access((dir / "locked").c_str(), R_OK) == 0;
  struct Case {
    const char* name;
    // A string_view with an explicit length keeps the NUL: "target\0x" is 6 + 1 + 1 = 8
    // characters. As a plain C string it would end after 6 and name the existing file.
    std::string_view path;
    bool stored;
    const char* message;  // part of the error's text
  } cases[] = {
      {"a folder", "folder", false, "not a regular file"},
      {"a link to a small file: its target's content", "link", true, ""},
      {"a file that cannot be opened", "locked", root_reads_anything, "locked"},
      {"a name holding a NUL byte after an existing file's name", std::string_view("target\0x", 8), false,
       "NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<ForwardingStore>(test::open_memory_store());
    auto result = run_await(write_file_content(dir / c.path, kContentTail, FragmentWriteOptions{}, context_for(store)));
    EXPECT_EQ(result.has_value(), c.stored) << (result ? "" : result.error().display());
    if (result) {
      EXPECT_EQ(result->address.hash,
                storage::content_hash(c.path == "link" ? test::noise(100, 3) : test::noise(100, 4)));
      EXPECT_EQ(store->puts, 1);
    } else {
      EXPECT_NE(result.error().display().find(c.message), std::string::npos) << result.error().display();
      EXPECT_EQ(store->puts, 0);
    }
  }
}

// Rewrites `path` in place as `bytes` (no truncation below their length), as
// an editor saving over the file does, and moves its modified time on by
// `step` seconds so the change shows however coarse the file system's clock.
void rewrite_in_place(const std::filesystem::path& path, const io::Bytes& bytes, int step) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  // pwrite extends a file but does not shorten it. Going from 16777216 to 8388611 bytes, the old
  // tail would remain without this cut.
  if (static_cast<off_t>(bytes.size()) < before.st_size) {
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
  }
  // futimens takes the access time first, then the modified time. It runs after the write, which
  // sets the modified time itself. Steps 1 and 2 put two rewrites at 1 and then 3 seconds past the
  // original time.
  const timespec times[2] = {before.st_atim, {before.st_mtim.tv_sec + step, before.st_mtim.tv_nsec}};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// A large file is read while its first chunks are stored; one rewritten by
// then must not be stored as a mix of its old and new bytes.
TEST(WriteContentTest, FileChangedWhileReadIsStoredAsOneOfItsStates) {
  constexpr std::size_t kSize = 16 * 1024 * 1024;
  struct Case {
    const char* name;
    std::size_t changed_size;  // the file's size after each rewrite
    int rewrites;              // reads that see the file rewritten
    bool stored;               // else an error naming the file
  };
  const Case cases[] = {
      {"rewritten at the same size", kSize, 1, true},
      {"grown", kSize + 4096, 1, true},
      {"truncated", kSize / 2 + 3, 1, true},
      {"rewritten again while read once more", kSize, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    io::Bytes current = test::noise(kSize, 21);
    write_content_bytes(dir / "level", current);
    auto store = std::make_shared<ForwardingStore>(test::open_memory_store());
    std::mutex lock;  // puts run side by side; guards `made` and `current`
    int made = 0;
    // The put of a read's first chunk, the file's first bytes as the read
    // found them, rewrites the file while the rest of it is still to be read.
    store->on_put = [&](const std::vector<std::uint8_t>& payload) {
      std::lock_guard held(lock);
      // The length test comes first because this form of std::equal reads as many bytes from
      // `current` as the payload has. Once `current` is replaced, chunks of the old content stop
      // matching, so the next rewrite waits for a new read's first chunk. With one rewrite
      // allowed, that second read goes undisturbed; with two, it is disturbed as well.
      if (made == c.rewrites || payload.size() > current.size() ||
          !std::equal(payload.begin(), payload.end(), current.begin()))
        return;
      // Counting first gives each rewrite its own bytes, from 101 and then 102, and its own time
      // step.
      ++made;
      current = test::noise(c.changed_size, 100 + made);
      rewrite_in_place(dir / "level", current, made);
    };
    auto result =
        run_await(write_file_content(dir / "level", kContentTail, FragmentWriteOptions{}, context_for(store)));
    // Without this check a hook that did not fire would leave the file untouched, and the cases
    // expecting success would pass without testing anything.
    EXPECT_EQ(made, c.rewrites);
    if (!c.stored) {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().display().find((dir / "level").string()), std::string::npos)
          << result.error().display();
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // `current` now holds the rewritten state, so the grown case expects 16781312 bytes, not the
    // 16777216 the file had when the write began.
    EXPECT_EQ(result->size_content, current.size());
    read::ReadContext reading;
    reading.store = store;
    reading.partition = kContentPartition;
    auto back = run_await(defrag::read_whole_content(reading, result->address));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(std::equal(back->begin(), back->end(), current.begin(), current.end()))
        << "the stored content is the file as it stood after its rewrite";
  }
}

TEST(WriteContentTest, MissingFileFailsWithItsPath) {
  TempDir dir;
  auto store = std::make_shared<ForwardingStore>(test::open_memory_store());
  auto result = run_await(write_file_content(dir / "absent", kContentTail, FragmentWriteOptions{}, context_for(store)));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().display().find("absent"), std::string::npos) << result.error().display();
}

}  // namespace
}  // namespace vossel::write
