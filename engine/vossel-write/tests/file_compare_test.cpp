// Comparing working files with stored content: the quick checks, whole-file
// hashes, window-by-window comparison of stored trees (sublists included),
// peer fetches, local writes in flight, the content byte budget, unusable
// lists and refused paths.

#include "vossel/write/file_compare.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <fstream>
#include <functional>

#include "vossel/content/fragment_store.hpp"
#include "vossel/read/content_budget.hpp"
#include "vossel/write/inflight_puts.hpp"
#include "vossel/write/pending_put_bridge.hpp"
#include "vossel/write/write_content.hpp"
#include "write_test_support.hpp"

namespace vossel::write {
namespace {

using test::FakeSession;
using test::ForwardingStore;
using vossel::testing::run_await;
using vossel::testing::TempDir;

constexpr storage::Partition kPartition{8, 1};
constexpr storage::Id16 kTail{0x42};

// Replaces the whole file, since an ofstream opened this way truncates. The stream closes on
// return, so a comparison that follows sees all the bytes.
void write_bytes(const std::filesystem::path& path, const io::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Any nonzero `first` gives a hash unlike the all-zero one, which write_file_content uses as the
// address hash of empty content.
storage::Hash32 hash_with(std::uint8_t first) {
  storage::Hash32 h{};
  h[0] = first;
  return h;
}

TEST(FileCompareTest, QuickChecksDecideWithoutReading) {
  struct Case {
    const char* name;
    std::uint64_t expected_size;
    std::uint64_t file_size;
    storage::Hash32 expected;
    std::optional<storage::Hash32> cached;
    CompareResult result;
  };
  // The two cached-equal rows differ only in size: at 1000 bytes the cached hash settles the
  // answer, at 40000 it is left undecided.
  const Case cases[] = {
      {"sizes differ", 10, 11, hash_with(1), std::nullopt, CompareResult::Differs},
      {"empty file, zero hash", 0, 0, storage::Hash32{}, std::nullopt, CompareResult::Same},
      {"empty file, other hash", 0, 0, hash_with(1), std::nullopt, CompareResult::Differs},
      {"zero hash for content", 5, 5, storage::Hash32{}, std::nullopt, CompareResult::Differs},
      {"small file, cached equal", 1000, 1000, hash_with(2), hash_with(2), CompareResult::Same},
      {"small file, cached other", 1000, 1000, hash_with(2), hash_with(3), CompareResult::Differs},
      {"small file, nothing cached", 1000, 1000, hash_with(2), std::nullopt, CompareResult::Undecided},
      {"larger file, cached", 40000, 40000, hash_with(2), hash_with(2), CompareResult::Undecided},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each row, so a hash set by one case cannot decide the next.
    FileHashCache cache;
    if (c.cached) cache.set_content_hash(*c.cached);
    EXPECT_EQ(quick_compare_file(cache, c.expected, c.expected_size, c.file_size), c.result);
  }
}

TEST(FileCompareTest, PathsAndWindows) {
  struct PathCase {
    const char* path;
    bool refused;
  };
  // Besides absolute and climbing paths, the refused ones have a backslash, a colon, a part ending
  // in a dot or a space, or bytes that are not valid UTF-8. The last row is valid UTF-8 beyond
  // ASCII and is accepted.
  const PathCase paths[] = {{"a/b.txt", false}, {"/etc/passwd", true}, {"../up", true},   {"a\\b", true},
                            {"a/b./c", true},   {"name ", true},        {"c:$data", true}, {"dir:/x", true},
                            {"\xff\xfe", true}, {"\xc3\xa9t\xc3\xa9", false}};
  for (const auto& c : paths) EXPECT_EQ(path_check_refuses(c.path), c.refused) << c.path;
  auto refused = join_repo_path_onto_base("/base", "../x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("placing a path below the filesystem root"), std::string::npos);
  EXPECT_EQ(join_repo_path_onto_base("/base", "a/b").value(), std::filesystem::path("/base/a/b"));

  // An entry stores only where its window starts; the end is the next entry's offset, or the file
  // size for the last one. With offsets 0, 100 and 50 in a file of 500, entry 0 ends at 100, entry
  // 1 would run from 100 back to 50, and entry 2 ends at 500.
  const std::vector<content::FragmentListEntry> entries{{hash_with(1), 0}, {hash_with(2), 100}, {hash_with(3), 50}};
  EXPECT_EQ(fragment_entry_window(entries, 0, 500).end, 100u);
  EXPECT_TRUE(fragment_entry_window(entries, 0, 500).valid);
  EXPECT_FALSE(fragment_entry_window(entries, 1, 500).valid) << "offsets going backwards";
  EXPECT_EQ(fragment_entry_window(entries, 2, 500).end, 500u);
}

// A temporary directory of working files next to an in-memory store. The ForwardingStore around it
// counts calls, and tests set its `serve` to answer fetches themselves.
struct Repo {
  TempDir dir;
  std::shared_ptr<ForwardingStore> store = std::make_shared<ForwardingStore>(test::open_memory_store());

  // Has no session, so fetches stay local; a test that wants a peer sets one on the returned copy.
  StoredContentSource source() const {
    StoredContentSource s;
    s.store = store;
    s.partition = kPartition;
    s.peer_retry = test::quick_retry();
    return s;
  }

  FragmentWriteResult store_file(const std::string& name, const io::Bytes& bytes) {
    write_bytes(dir / name, bytes);
    StoreContext context;
    context.target.store = store;
    context.target.partition = kPartition;
    auto stored = run_await(write_file_content(dir / name, kTail, FragmentWriteOptions{}, context));
    EXPECT_TRUE(stored.has_value()) << stored.error().display();
    // The EXPECT above does not stop the test, so a failed write yields a default result here
    // instead of a throw from value().
    return stored.value_or(FragmentWriteResult{});
  }

  // Takes the expected size from the stored result; a test that needs another size calls
  // compare_file_to_stored_content itself.
  std::expected<CompareResult, StorageError> compare(const std::string& name, const FragmentWriteResult& stored,
                                                     FileHashCache& cache) {
    return run_await(compare_file_to_stored_content(source(), dir.path(), name, stored.address, stored.size_content,
                                              cache));
  }
};

TEST(FileCompareTest, StoredFilesCompareEqualAndAChangedByteDiffers) {
  struct Case {
    const char* name;
    std::size_t size;
    bool fetches;  // the stored root is fetched (not decided by metadata and one hash)
  };
  const Case cases[] = {
      {"small", 1000, false},
      {"one local leaf", 200000, false},
      {"a tree", 3 * 1024 * 1024 + 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    io::Bytes bytes = test::noise(c.size, c.size);
    const auto stored = repo.store_file("f", bytes);
    FileHashCache cache;
    // Taken after the write, so that only fetches made by the comparison count.
    const int gets = repo.store->gets;
    auto same = repo.compare("f", stored, cache);
    ASSERT_TRUE(same.has_value()) << same.error().display();
    EXPECT_EQ(*same, CompareResult::Same);
    EXPECT_EQ(repo.store->gets > gets, c.fetches);

    // One bit flips and the length stays the same, so the size check cannot decide. For the
    // 1000-byte file the changed byte is at offset 1000 * 2 / 3 = 666.
    bytes[bytes.size() * 2 / 3] ^= 0x01;
    write_bytes(repo.dir / "f", bytes);
    // The first cache may hold the hash of the old bytes, so the changed file gets an empty one.
    FileHashCache fresh;
    auto differs = repo.compare("f", stored, fresh);
    ASSERT_TRUE(differs.has_value()) << differs.error().display();
    EXPECT_EQ(*differs, CompareResult::Differs);
  }
}

TEST(FileCompareTest, MissingFileIsUndecidedAndARefusedPathFails) {
  Repo repo;
  FileHashCache cache;
  // Nothing is stored at this address, and in both comparisons the outcome comes from the path: a
  // missing file is an answer (Undecided), a refused path is an error.
  const FragmentWriteResult expected{storage::Address{hash_with(9), kTail}, 10};
  auto missing = repo.compare("nothing-here", expected, cache);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, CompareResult::Undecided);
  auto refused = repo.compare("../outside", expected, cache);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("placing a path below the filesystem root"), std::string::npos);
}

// A tree laid out by hand: leaves of 100000 bytes under two sublists of five
// leaves each, so the root's windows are too wide for leaves.
struct HandTree {
  // One million bytes make ten leaves. `fragments` holds every leaf and list by address, so a
  // lookup in it can stand in for a store or a peer.
  io::Bytes bytes = test::noise(1000000, 77);
  storage::Address root;
  std::vector<std::pair<storage::Address, store::StoredFragment>> fragments;

  HandTree() {
    std::vector<content::FragmentListEntry> sublists;
    for (int s = 0; s < 2; ++s) {
      io::Bytes list;
      for (int l = 0; l < 5; ++l) {
        // Counted from the start of the file and not of the sublist: leaf 2 of sublist 1 is at (1
        // * 5 + 2) * 100000 = 700000.
        const std::uint64_t offset = static_cast<std::uint64_t>(s * 5 + l) * 100000;
        io::Bytes leaf(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + 100000));
        const storage::Address address{storage::content_hash(leaf), kTail};
        // Header fields are the flags, the size of the payload and the size of the content it
        // stands for; for an uncompressed leaf the two sizes agree.
        fragments.push_back({address, store::StoredFragment{storage::Fragment{0, 100000, 100000}, leaf}});
        append(list, content::FragmentListEntry{address.hash, offset});
      }
      const storage::Address address{storage::content_hash(list), kTail};
      const auto n = static_cast<std::uint32_t>(list.size());
      // Flag 1 marks a list. Its payload is only the five entries, while the content size is the
      // 500000 bytes they cover.
      fragments.push_back({address, store::StoredFragment{storage::Fragment{1, n, 500000}, list}});
      // The parent's entry names the sublist by the hash of its list bytes and by the offset where
      // its content begins, 0 or 500000.
      sublists.push_back({address.hash, static_cast<std::uint64_t>(s) * 500000});
    }
    io::Bytes list;
    for (const auto& e : sublists) append(list, e);
    // The root's address is the hash of its own list bytes, so the tree passes the hash check when
    // it is fetched.
    root = storage::Address{storage::content_hash(list), kTail};
    const auto n = static_cast<std::uint32_t>(list.size());
    fragments.push_back({root, store::StoredFragment{storage::Fragment{1, n, 1000000}, list}});
  }

  // Entries are encoded one after the other with nothing between them, so a list's length is a
  // multiple of the entry size.
  static void append(io::Bytes& list, const content::FragmentListEntry& entry) {
    std::array<std::uint8_t, content::kFragmentListEntrySize> raw{};
    content::encode_list_entry(entry, raw);
    list.insert(list.end(), raw.begin(), raw.end());
  }

  std::optional<store::StoredFragment> find(const storage::Address& address) const {
    for (const auto& [a, f] : fragments) {
      if (a == address) return f;
    }
    return std::nullopt;
  }
};

TEST(FileCompareTest, TreeWithSublistsIsComparedWindowByWindowLocallyOrFromThePeer) {
  struct Case {
    const char* name;
    bool from_peer;
    std::optional<std::size_t> flip;
    CompareResult result;
  };
  // The flipped bytes are the two ends of the file: 999999 lies in the last leaf of the second
  // sublist, 0 in the first leaf of the first.
  const Case cases[] = {
      {"local, same", false, std::nullopt, CompareResult::Same},
      {"local, last leaf changed", false, 999999, CompareResult::Differs},
      {"peer, same", true, std::nullopt, CompareResult::Same},
      {"peer, first leaf changed", true, 0, CompareResult::Differs},
  };
  const HandTree tree;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    auto session = std::make_shared<FakeSession>();
    if (c.from_peer) {
      // The local store misses everything, which makes the fetch go on to the session's transport.
      repo.store->serve = [](const storage::Address&) { return std::nullopt; };
      session->transport->serve = [&tree](const storage::Address& a) -> std::optional<session::RemoteFragment> {
        auto f = tree.find(a);
        if (!f) return std::nullopt;
        return session::RemoteFragment{f->header, f->payload};
      };
    } else {
      repo.store->serve = [&tree](const storage::Address& a) { return tree.find(a); };
    }
    io::Bytes bytes = tree.bytes;
    // Changes the working file only; the served tree still describes the original bytes.
    if (c.flip) bytes[*c.flip] ^= 0x80;
    write_bytes(repo.dir / "tree", bytes);
    StoredContentSource source = repo.source();
    // Without a session a local miss ends the fetch, so the local cases can pass only on what the
    // store serves.
    if (c.from_peer) source.session = session;
    FileHashCache cache;
    auto result = run_await(compare_file_to_stored_content(source, repo.dir.path(), "tree", tree.root, 1000000, cache));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, c.result);
    // Tells a real window comparison from the fallback, which could reach the same result and
    // would leave the re-chunked root in the cache.
    EXPECT_FALSE(cache.chunked_root_hash().has_value()) << "decided by the windows, not by re-chunking";
  }
}

// The root's local writer is still at work when the comparison misses it: the
// comparison waits for that put and reads the root locally, never the peer.
TEST(FileCompareTest, RootWrittenLocallyMeanwhileIsAwaitedInsteadOfFetched) {
  install_pending_put_bridge();
  const HandTree tree;
  Repo repo;
  write_bytes(repo.dir / "tree", tree.bytes);
  // Puts in flight are keyed by the store's address together with partition and fragment address,
  // so this has to be the very store that the comparison uses.
  const store::ImmutableStorage* identity = repo.store.get();
  auto inserted = insert_inflight_put(identity, kPartition, tree.root);
  // The insert can also answer with something other than a lease; the test needs the lease,
  // because it plays the writer.
  auto* lease = std::get_if<InflightLease>(&inserted);
  ASSERT_NE(lease, nullptr);

  asio::io_context io;
  std::atomic<bool> root_written{false};
  std::atomic<bool> missed{false};
  repo.store->serve = [&](const storage::Address& a) -> std::optional<store::StoredFragment> {
    if (a == tree.root && !root_written) {
      // Only the first miss posts the release; a repeated miss must not release the lease twice.
      if (!missed.exchange(true)) {
        // Posted instead of run here, so that the fetch gets its miss while the put is still in
        // flight. It needs the same io_context that runs the comparison below.
        asio::post(io, [&root_written, lease] {
          // Set before the release: whoever the release wakes must find the root when it reads the
          // store again.
          root_written = true;
          lease->release();
        });
      }
      return std::nullopt;
    }
    return tree.find(a);
  };
  auto session = std::make_shared<FakeSession>();
  StoredContentSource source = repo.source();
  source.session = session;
  FileHashCache cache;
  auto result =
      run_await(io, compare_file_to_stored_content(source, repo.dir.path(), "tree", tree.root, 1000000, cache));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, CompareResult::Same);
  // The session was available, so zero gets shows that the wait was chosen over the peer.
  EXPECT_EQ(session->transport->gets, 0);
  EXPECT_FALSE(cache.chunked_root_hash().has_value());
}

// The whole-file hash reserves its bytes from the one content budget of the
// process, which reads share: with every permit taken it waits.
TEST(FileCompareTest, WholeFileHashWaitsForTheSharedContentBudget) {
  Repo repo;
  const auto stored = repo.store_file("f", test::noise(20000, 5));
  // Asks for 2^40 bytes to drain the budget; the assertion on available() below confirms that
  // nothing is left.
  auto held = run_await(read::acquire_content_bytes(std::uint64_t{1} << 40));
  ASSERT_TRUE(held.has_value());
  const auto& budget = read::content_byte_budget();
  ASSERT_EQ(budget->available(), 0u);

  asio::io_context io;
  FileHashCache cache;
  std::optional<std::expected<CompareResult, StorageError>> result;
  std::atomic<bool> done{false};
  // The coroutine reaches its captures through this lambda object, so the lambda is kept in a
  // variable that stays alive while the coroutine runs.
  auto compare = [&]() -> asio::awaitable<void> {
    result.emplace(co_await compare_file_to_stored_content(repo.source(), repo.dir.path(), "f", stored.address,
                                                           stored.size_content, cache));
    done = true;
  };
  asio::co_spawn(io, compare(), asio::detached);
  // Stops at either outcome, finished or waiting for permits, so a comparison that skipped the
  // reservation fails at the next check instead of running into the poll's limit.
  ASSERT_TRUE(vossel::testing::poll_until(io, [&] { return done || budget->waiting() > 0; }));
  EXPECT_FALSE(done) << "the comparison went on without its reservation";
  // Frees the permits, after which the waiting comparison can hash the file and finish.
  held->release();
  ASSERT_TRUE(vossel::testing::poll_until(io, [&] { return done.load(); }));
  ASSERT_TRUE(result->has_value()) << (*result).error().display();
  EXPECT_EQ(**result, CompareResult::Same);
}

// Hashes the bytes from `from` up to but not including `to`. Only `from` goes into the entry, so
// the following entry has to start at `to` for the window to be the one hashed.
content::FragmentListEntry leaf_entry(const io::Bytes& file, std::uint64_t from, std::uint64_t to) {
  const std::span<const std::uint8_t> window(file.data() + from, to - from);
  return content::FragmentListEntry{storage::content_hash(window), from};
}

io::Bytes list_bytes(std::initializer_list<content::FragmentListEntry> entries) {
  io::Bytes list;
  for (const auto& e : entries) HandTree::append(list, e);
  return list;
}

TEST(FileCompareTest, UnusableStoredListFallsBackToRechunking) {
  // One byte short of a 40-byte entry (a 32-byte hash and the offset), so it holds no whole entry.
  io::Bytes short_list(39, 0);
  short_list[0] = 1;
  io::Bytes past_the_file(40, 0);
  past_the_file[0] = 1;
  past_the_file[32] = 0x10;  // one window from 16 to the end: too wide for a leaf, and no sublist
  // Also 39 bytes, but used one level down: the root that names it is well formed, and the fault
  // shows only when the sublist is expanded.
  const io::Bytes empty_sublist(39, 7);
  // The stored lists, root first. In the last two every window that is
  // compared matches the file, yet some of its bytes are covered by none.
  struct Case {
    const char* name;
    std::function<std::vector<io::Bytes>(const io::Bytes&)> lists;
  };
  const Case cases[] = {
      {"39-byte list", [&](const io::Bytes&) { return std::vector<io::Bytes>{short_list}; }},
      {"window past the file", [&](const io::Bytes&) { return std::vector<io::Bytes>{past_the_file}; }},
      {"first window not at the start",
       [](const io::Bytes& f) {
         // The three windows hash correctly, but the first starts at 100, so a change in bytes 0
         // to 99 would go unseen.
         return std::vector<io::Bytes>{
             list_bytes({leaf_entry(f, 100, 262144), leaf_entry(f, 262144, 524288), leaf_entry(f, 524288, 700000)})};
       }},
      {"sublist without entries",
       [&](const io::Bytes& f) {
         const content::FragmentListEntry sub{storage::content_hash(empty_sublist), 100000};
         // The outer leaves match the file, but the sublist between them should cover 100000 to
         // 500000 and has no entry for any of it.
         return std::vector<io::Bytes>{list_bytes({leaf_entry(f, 0, 100000), sub, leaf_entry(f, 500000, 700000)}), empty_sublist};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    const io::Bytes bytes = test::noise(700000, 3);
    write_bytes(repo.dir / "f", bytes);
    // The real root address, as a hash-only write finds it.
    StoreContext context;
    // The partition is left unset, since a hash-only write puts nothing into the store.
    context.target.store = repo.store;
    FragmentWriteOptions hash_only;
    hash_only.hash_only = true;
    const auto real = run_await(write_file_content(repo.dir / "f", kTail, hash_only, context)).value();
    // What the store holds as the file's root is a list (intact: its bytes
    // hash to its address) that cannot describe the file.
    const std::vector<io::Bytes> lists = c.lists(bytes);
    const storage::Address listed{storage::content_hash(lists.front()), kTail};
    repo.store->serve = [&](const storage::Address& a) -> std::optional<store::StoredFragment> {
      for (const io::Bytes& list : lists) {
        // Lists are found by the hash of their bytes, as in a real store, so they pass the hash
        // check and are turned down for their content alone.
        if (a != storage::Address{storage::content_hash(list), kTail}) continue;
        const auto n = static_cast<std::uint32_t>(list.size());
        // Claims the file's true size of 700000, so the comparison cannot end early on a size that
        // differs.
        return store::StoredFragment{storage::Fragment{1, n, 700000}, list};
      }
      return std::nullopt;
    };
    FileHashCache cache;
    auto result = run_await(compare_file_to_stored_content(repo.source(), repo.dir.path(), "f", listed, 700000, cache));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // `listed` is the hash of the made-up list, so the file's real root cannot equal it, even
    // though the file never changed.
    EXPECT_EQ(*result, CompareResult::Differs) << "the re-chunked root decides";
    ASSERT_TRUE(cache.chunked_root_hash().has_value());
    // Re-chunking has to arrive at the same root as the write path; otherwise an unchanged file
    // would be reported as different.
    EXPECT_EQ(*cache.chunked_root_hash(), real.address.hash);
  }
}

// With the hash check skipped a peer's list is taken as served: one whose
// first entry names the list itself would expand at that offset for ever.
TEST(FileCompareTest, ListNamingItselfIsUnusableAndTheFileIsRechunked) {
  Repo repo;
  write_bytes(repo.dir / "f", test::noise(700000, 4));
  // A made-up hash: no list can easily contain the hash of its own bytes, so the loop needs an
  // address that is not the list's real hash.
  const storage::Address looped{hash_with(7), kTail};
  io::Bytes list;
  // Window 0 to 300000 points back at the root, so expanding it would give the same two entries
  // again.
  HandTree::append(list, content::FragmentListEntry{looped.hash, 0});
  HandTree::append(list, content::FragmentListEntry{hash_with(9), 300000});
  repo.store->serve = [](const storage::Address&) { return std::nullopt; };
  auto session = std::make_shared<FakeSession>();
  session->transport->serve = [&](const storage::Address& a) -> std::optional<session::RemoteFragment> {
    if (a != looped) return std::nullopt;
    return session::RemoteFragment{storage::Fragment{1, static_cast<std::uint32_t>(list.size()), 700000}, list};
  };
  StoredContentSource source = repo.source();
  source.session = session;
  // With the check on, the list would be rejected at the fetch, as its bytes do not hash to
  // `looped`, and the loop would never be tried.
  source.skip_hash_check = true;
  FileHashCache cache;
  auto result = run_await(compare_file_to_stored_content(source, repo.dir.path(), "f", looped, 700000, cache));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // That the call returns at all is half of the test; the result follows because the file's real
  // root is not `looped`.
  EXPECT_EQ(*result, CompareResult::Differs);
  EXPECT_TRUE(cache.chunked_root_hash().has_value()) << "the re-chunked root decides";
}

TEST(FileCompareTest, CachedHashDecidesASmallFileButALargerOneAsksTheStore) {
  struct Case {
    std::size_t size;
    int metadata_reads;
  };
  // Same split as in the quick checks: at 1000 bytes the cached hash ends the comparison before
  // the store is asked, at 40000 one metadata read is still made.
  for (const Case c : {Case{1000, 0}, Case{40000, 1}}) {
    SCOPED_TRACE(c.size);
    Repo repo;
    const auto stored = repo.store_file("f", test::noise(c.size, 6));
    FileHashCache cache;
    // Seeds the cache with the true content hash, which for files this small is the stored address
    // itself.
    cache.set_content_hash(stored.address.hash);
    auto result = repo.compare("f", stored, cache);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, CompareResult::Same);
    EXPECT_EQ(repo.store->metadata_reads, c.metadata_reads);
  }
}

TEST(FileCompareTest, StoredRootOfAnotherSizeDiffers) {
  Repo repo;
  const io::Bytes bytes = test::noise(300000, 4);
  const auto stored = repo.store_file("f", bytes);
  io::Bytes longer = bytes;
  // The file grows from 300000 to 300001 bytes while its stored root still stands for 300000.
  longer.push_back(7);
  write_bytes(repo.dir / "f", longer);
  FileHashCache cache;
  // Expected size agrees with the file; the stored root does not.
  auto result = run_await(compare_file_to_stored_content(repo.source(), repo.dir.path(), "f", stored.address, 300001, cache));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, CompareResult::Differs);
}

}  // namespace
}  // namespace vossel::write
