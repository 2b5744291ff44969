// Reading stored contents back, into memory and into files, for ranges that
// start and end anywhere: inside leaves, on chunk and sublist boundaries, at
// the first and last byte, empty, inverted and past the end. The contents are
// stored by the fragment engine into a real local store; the small-chunk
// content needs a parent list of sublists, so the tree is two levels deep.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "defrag_test_support.hpp"
#include "vossel/defrag/buffer_read.hpp"
#include "vossel/defrag/file_read.hpp"
#include "vossel/read/load_fragment.hpp"

namespace vossel::defrag {
namespace {

using test::kPartition;
namespace fs = std::filesystem;

// The original bytes are what reads are compared with. The root fragment is kept loaded because
// the file reads and read_range_as_bytes take its header and payload, while
// read_content_into_buffer takes only the address.
struct StoredContent {
  io::Bytes bytes;
  content::FragmentWriteResult root;
  store::StoredFragment root_fragment;
};

// The stores and contents are shared by the cases of one test binary run:
// storing 7000 leaves once keeps the tests quick.
class ContentReadTest : public ::testing::Test {
 protected:
  // The folder must exist before the store is opened inside it, and the store before any content
  // can be stored.
  static void SetUpTestSuite() {
    dir_ = new vossel::testing::TempDir();
    store_ = test::open_store(dir_->path() / "store");
    ASSERT_TRUE(store_);
    // 7001 leaves of 64 bytes: more than one list fragment holds (6553).
    io::Bytes deep = test::noise(7000 * 64 + 37, 1);
    // Leaves 6500 up to 6800 are replaced with wordy bytes. The sublist boundary at leaf 6553 lies
    // in that stretch, so the range across it reads wordy bytes on both sides.
    const auto wordy = test::wordy(64 * 300, 2);
    std::copy(wordy.begin(), wordy.end(), deep.begin() + 64 * 6500);
    contents_ = new std::vector<StoredContent>();
    // The deep tree has to stay first: other cases fetch it as element 0 or with front().
    contents_->push_back(stored(std::move(deep), 64));
    // Content-defined chunks, most of them compressed.
    contents_->push_back(stored(test::wordy(3 << 20, 3), 0));
  }
  // The store is released before the folder that holds its files.
  static void TearDownTestSuite() {
    delete contents_;
    store_.reset();
    delete dir_;
  }

  // Stores the bytes, then loads the root back through the normal read path. The bytes are moved
  // into the result last because storing still needs them. The check is an EXPECT because gtest's
  // ASSERT macros return without a value, which does not compile here; after a failed load the
  // root fragment stays default.
  static StoredContent stored(io::Bytes bytes, std::uint64_t chunk) {
    StoredContent c;
    c.root = test::store_content(store_, bytes, chunk);
    auto root = vossel::testing::run_await(read::load_fragment(test::local_context(store_), c.root.address));
    EXPECT_TRUE(root.has_value()) << root.error().display();
    if (root) c.root_fragment = std::move(*root);
    c.bytes = std::move(bytes);
    return c;
  }

  // Static because gtest builds a new fixture object for each test, and these must outlive it.
  static vossel::testing::TempDir* dir_;
  static std::shared_ptr<store::ImmutableStorage> store_;
  static std::vector<StoredContent>* contents_;
};

vossel::testing::TempDir* ContentReadTest::dir_ = nullptr;
std::shared_ptr<store::ImmutableStorage> ContentReadTest::store_;
std::vector<StoredContent>* ContentReadTest::contents_ = nullptr;

struct RangeCase {
  const char* name;
  std::uint64_t start;
  std::uint64_t end;  // UINT64_MAX: the content size
};

// Stands for the content size, which differs between the stored contents. The tests replace it
// before reading, so kAll - 1 is the largest end that reaches a read as written.
constexpr std::uint64_t kAll = UINT64_MAX;

// The names fit the content with 64 byte leaves: 70..100 lies in the second leaf, 60..70 crosses
// from the first into the second, and 128..192 is the third. One full list covers 64 * 6553 =
// 419392 bytes, so that case takes ten bytes on each side. In the other content the same offsets
// fall wherever its chunks put them.
const RangeCase kRanges[] = {
    {"whole content", 0, kAll},
    {"first byte", 0, 1},
    {"empty at the start", 0, 0},
    {"empty inside", 5000, 5000},
    {"inside one leaf", 70, 100},
    {"across one chunk boundary", 60, 70},
    {"exactly one leaf", 128, 192},
    {"across a sublist boundary", 64 * 6553 - 10, 64 * 6553 + 10},
    {"a long middle run", 12345, 400001},
    {"from the middle to the end", 200003, kAll},
    {"end past the content", 400000, kAll - 1},
    {"inverted", 900, 800},
};

// [s, e) of `bytes` as the reads clamp it.
io::Bytes expected_range(const io::Bytes& bytes, std::uint64_t s, std::uint64_t e) {
  const std::uint64_t size = bytes.size();
  const std::uint64_t cs = std::min(s, size);
  // The end is never below the start, so the iterators stay in order: 900..800 becomes 900..900,
  // an empty result.
  const std::uint64_t ce = std::max(std::min(e, size), cs);
  return io::Bytes(bytes.begin() + cs, bytes.begin() + ce);
}

// Guards what the range tests rely on. If one list could hold all 7001 leaves, they would still
// pass but no longer cross a sublist boundary.
TEST_F(ContentReadTest, TreesAreTwoLevelsDeep) {
  const auto& deep = (*contents_)[0];
  ASSERT_EQ(deep.root_fragment.header.flags & storage::kFragmentFlagFragmented, 1u);
  const ListEntries root{deep.root_fragment.payload};
  ASSERT_GE(root.count(), 2u);
  auto child = vossel::testing::run_await(
      read::load_fragment(test::local_context(store_), storage::Address{root.at(0).hash, test::kTail}));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->header.flags & storage::kFragmentFlagFragmented, 1u) << "the root's children are sublists";
}

TEST_F(ContentReadTest, BufferReadsReturnExactlyTheStoredBytesForAnyRange) {
  for (const auto& c : *contents_) {
    for (const RangeCase& r : kRanges) {
      SCOPED_TRACE(std::string(r.name) + " of " + std::to_string(c.bytes.size()) + " bytes");
      // Only kAll is resolved here; ends past the content and inverted ranges go on unchanged.
      const std::uint64_t end = r.end == kAll ? c.bytes.size() : r.end;
      const io::Bytes want = expected_range(c.bytes, r.start, end);
      // Into a caller's buffer of exactly the range's length.
      io::Bytes got(want.size(), 0xEE);
      ContentReadRequest request;
      request.context = test::local_context(store_);
      request.address = c.root.address;
      // This request gets a range that is already clamped, because the slice must be exactly as
      // long as the range: 900..800 is asked for as 900..900 with an empty buffer.
      request.start = std::min<std::uint64_t>(r.start, c.bytes.size());
      request.end = request.start + want.size();
      request.slice = read::CallerBuffer::over(got);
      auto written = test::run_on_pool(read_content_into_buffer(std::move(request)));
      // Two layers are checked: the outer one comes from run_on_pool, the inner one is the result
      // of the read itself.
      ASSERT_TRUE(written && *written) << (written ? written->error().display() : "");
      EXPECT_EQ(**written, want.size());
      EXPECT_TRUE(got == want);
      // As new bytes.
      const auto payload = std::make_shared<const io::Bytes>(c.root_fragment.payload);
      // Here the range is passed as the table has it, so the read must do the clamping itself, for
      // example cutting 400000..kAll - 1 to the content size.
      auto bytes = test::run_on_pool(read_range_as_bytes(test::local_context(store_), test::kTail,
                                                         c.root_fragment.header, payload,
                                                         ContentRange{r.start, end}));
      ASSERT_TRUE(bytes && *bytes) << (bytes ? bytes->error().display() : "");
      EXPECT_TRUE(std::ranges::equal((*bytes)->span(), want));
    }
  }
}

TEST_F(ContentReadTest, FileReadsReturnExactlyTheStoredBytesForAnyRange) {
  int n = 0;
  for (const auto& c : *contents_) {
    for (const RangeCase& r : kRanges) {
      for (const bool direct : {false, true}) {
        SCOPED_TRACE(std::string(r.name) + (direct ? " direct" : " through a temporary file"));
        const std::uint64_t end = r.end == kAll ? c.bytes.size() : r.end;
        FileReadRequest request;
        request.address = c.root.address;
        request.header = c.root_fragment.header;
        request.payload = std::make_shared<const io::Bytes>(c.root_fragment.payload);
        request.context = test::local_context(store_);
        request.range = ContentRange{r.start, end};
        // Each read gets its own file name, so output of an earlier read cannot pass for this one.
        // The counter moves on here, which is why the checks below use n - 1.
        request.destination = dir_->path() / ("out-" + std::to_string(n++) + ".bin");
        request.direct = direct;
        // Every third read is flushed. As direct alternates with each read, both modes get flushed
        // and unflushed runs.
        const bool flushed = (n % 3) == 0;
        request.flush = flushed;
        auto written = test::run_on_pool(read_content_to_file(std::move(request)));
        ASSERT_TRUE(written && *written) << (written ? written->error().display() : "");
        const std::string text = vossel::testing::read_file(dir_->path() / ("out-" + std::to_string(n - 1) + ".bin"));
        const io::Bytes want = expected_range(c.bytes, r.start, end);
        // A tree is written in pieces: only the flush, which ends on the open
        // file, reports the file it wrote.
        ASSERT_EQ(written->value().has_value(), flushed);
        if (flushed) {
          EXPECT_EQ(written->value()->size, want.size());
        }
        EXPECT_EQ(text.size(), want.size());
        EXPECT_TRUE(io::Bytes(text.begin(), text.end()) == want);
        // No temporary file may be left beside the destination, whichever way it was written.
        EXPECT_FALSE(fs::exists(dir_->path() / ("out-" + std::to_string(n - 1) + ".bin.tmp")));
      }
    }
  }
}

TEST_F(ContentReadTest, UnfragmentedContentIsWrittenInOnePiece) {
  const io::Bytes bytes = test::noise(1000, 9);
  const auto stored = test::store_content(store_, bytes, 0);
  auto root = vossel::testing::run_await(read::load_fragment(test::local_context(store_), stored.address));
  ASSERT_TRUE(root.has_value());
  // These ranges lie within the 1000 bytes, so nothing is clamped and end - r.start is the exact
  // length to expect.
  const RangeCase cases[] = {{"all", 0, kAll}, {"middle", 10, 20}, {"empty", 7, 7}, {"last byte", 999, 1000}};
  for (const RangeCase& r : cases) {
    SCOPED_TRACE(r.name);
    const std::uint64_t end = r.end == kAll ? bytes.size() : r.end;
    FileReadRequest request;
    request.address = stored.address;
    request.header = root->header;
    request.payload = std::make_shared<const io::Bytes>(root->payload);
    request.context = test::local_context(store_);
    request.range = ContentRange{r.start, end};
    // All cases write to the same path. The 10 bytes of the middle range replace the 1000 of the
    // first, so an old tail left in place would fail the comparison.
    request.destination = dir_->path() / "one-piece" / "file.txt";
    auto written = test::run_on_pool(read_content_to_file(std::move(request)));
    ASSERT_TRUE(written && *written) << (written ? written->error().display() : "");
    // No flush was asked for, yet the file is reported, unlike for a tree. This holds for the
    // empty range too, with size 0.
    ASSERT_TRUE(written->value().has_value()) << "one piece reports the written file";
    EXPECT_EQ((*written)->value().size, end - r.start);
    const std::string text = vossel::testing::read_file(dir_->path() / "one-piece" / "file.txt");
    EXPECT_TRUE(io::Bytes(text.begin(), text.end()) == io::Bytes(bytes.begin() + r.start, bytes.begin() + end));
  }
}

// A destination below folders that do not exist yet: they are made, for a
// one-piece write as for a fragment tree, with the request's defaults.
TEST_F(ContentReadTest, MissingFoldersAboveTheDestinationAreCreated) {
  const auto small = test::store_content(store_, test::noise(500, 4), 0);
  auto small_root = vossel::testing::run_await(read::load_fragment(test::local_context(store_), small.address));
  ASSERT_TRUE(small_root.has_value());
  const StoredContent& tree = contents_->front();
  // The root is a plain pointer: small_root and the suite's contents both outlive the loop.
  struct Case {
    const char* name;
    storage::Address address;
    const store::StoredFragment* root;
    std::uint64_t size;
  };
  const Case cases[] = {{"one piece", small.address, &*small_root, 500},
                        {"fragment tree", tree.root.address, &tree.root_fragment, tree.bytes.size()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is part of the path, so the second case also starts from folders that do not
    // exist.
    const fs::path destination = dir_->path() / "new" / c.name / "sub" / "f";
    FileReadRequest request;
    request.address = c.address;
    request.header = c.root->header;
    request.payload = std::make_shared<const io::Bytes>(c.root->payload);
    request.context = test::local_context(store_);
    // The range is left unset, and the size check expects the whole content, so no range must mean
    // everything.
    request.destination = destination;
    auto written = test::run_on_pool(read_content_to_file(std::move(request)));
    ASSERT_TRUE(written && *written) << (written ? written->error().display() : "");
    ASSERT_TRUE(fs::is_regular_file(destination));
    EXPECT_EQ(fs::file_size(destination), c.size);
  }
}

// The all-zero address is the empty content: into memory it reads as no
// bytes, and its root written to a file makes an empty file.
TEST_F(ContentReadTest, TheAllZeroAddressReadsAsEmptyContent) {
  const auto context = test::local_context(store_);
  auto whole = vossel::testing::run_await(read_whole_content(context, storage::Address{}));
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  EXPECT_TRUE(whole->empty());
  auto root = vossel::testing::run_await(read::load_fragment(context, storage::Address{}));
  ASSERT_TRUE(root.has_value()) << root.error().display();
  FileReadRequest request;
  // The loaded root's header and payload are handed over as for any other content; the address is
  // not set.
  request.header = root->header;
  request.payload = std::make_shared<const io::Bytes>(root->payload);
  request.context = context;
  request.destination = dir_->path() / "empty.bin";
  auto written = test::run_on_pool(read_content_to_file(std::move(request)));
  ASSERT_TRUE(written && *written) << (written ? written->error().display() : "");
  // Empty content still counts as a one-piece write, so a written file is reported, with size 0.
  ASSERT_TRUE(written->value().has_value());
  EXPECT_EQ((*written)->value().size, 0u);
  EXPECT_TRUE(vossel::testing::read_file(dir_->path() / "empty.bin").empty());
}

}  // namespace
}  // namespace vossel::defrag
