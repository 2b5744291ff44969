// Stored bytes that are not what their address names (a leaf in any stored
// form, or a fragment list) fail every read with the integrity error naming
// that address: into a caller's buffer, into new memory and into a file,
// whether the fragment is read directly or as the child of a list.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "defrag_test_support.hpp"
#include "vossel/defrag/buffer_read.hpp"
#include "vossel/defrag/file_read.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/storage/compression.hpp"
#include "vossel/storage/integrity_errors.hpp"

namespace vossel::defrag {
namespace {

constexpr std::size_t kLeaf = 4096;

struct LeafForm {
  const char* name;
  storage::CompressionMode mode;  // NoCompression: stored plain
};

constexpr LeafForm kLeafForms[] = {{"plain", storage::CompressionMode::NoCompression},
                                   {"lz4", storage::CompressionMode::Lz4},
                                   {"zstd", storage::CompressionMode::Zstd}};

// `bytes` stored in `mode` under `hash` (the hash of other bytes when the
// stored ones are to be damaged), replacing what is stored there.
void put_leaf(const std::shared_ptr<store::ImmutableStorage>& storage, const io::Bytes& bytes,
              storage::CompressionMode mode, const storage::Hash32& hash) {
  // The plain form has flags 0 and equal stored and content sizes, 4096 and 4096 for the leaves
  // here. In a compressed form the compressor's header and payload replace both together, because
  // a header that did not fit its payload could fail the read for a reason other than the hash.
  const auto size = static_cast<std::uint32_t>(bytes.size());
  storage::Fragment header{0, size, size};
  std::vector<std::uint8_t> payload = bytes;
  if (mode != storage::CompressionMode::NoCompression) {
    auto compressed = storage::compress_fragment(header, std::as_bytes(std::span(bytes)), mode);
    // A fatal assertion in a helper returns from the helper alone. The calling test goes on,
    // without the leaf having been stored.
    ASSERT_TRUE(compressed) << "the test's leaf compresses";
    header = compressed->header;
    payload.resize(compressed->payload.size());
    std::memcpy(payload.data(), compressed->payload.data(), payload.size());
  }
  // The address takes the caller's hash, which the test computes over the uncompressed bytes, so
  // one content keeps one address in all three stored forms.
  auto put = vossel::testing::run_await(
      storage->put_fragment(test::kPartition, {hash, test::kTail}, header, std::move(payload), true));
  ASSERT_TRUE(put) << put.error().display();
}

class DamagedRead : public ::testing::TestWithParam<LeafForm> {
 protected:
  void SetUp() override {
    storage = test::open_store(dir.path() / "store");
    ASSERT_TRUE(storage);
  }

  // The failures of reading `address` (of `size` content bytes) every way.
  std::vector<std::string> failures(const storage::Address& address, std::size_t size) {
    // The result has three entries, in the order in which `expect_damage` names them: caller's
    // buffer, new memory, file. An empty string stands for a read that succeeded.
    std::vector<std::string> out;
    io::Bytes buffer(size);
    ContentReadRequest request;
    request.context = test::local_context(storage);
    request.address = address;
    request.end = size;
    request.slice = read::CallerBuffer::over(buffer);
    auto into = vossel::testing::run_await(read_content_into_buffer(std::move(request)));
    out.push_back(into ? std::string() : into.error().display());
    auto whole = vossel::testing::run_await(read_whole_content(test::local_context(storage), address));
    out.push_back(whole ? std::string() : whole.error().display());
    // A file read starts from a root that is already loaded. A damaged leaf read directly fails at
    // this load, and that error takes the third place. A damaged child of a list gets past it,
    // since the list itself is intact, and fails in the file read below.
    auto root = vossel::testing::run_await(read::load_fragment(test::local_context(storage), address));
    if (!root) {
      out.push_back(root.error().display());
      return out;
    }
    FileReadRequest file;
    file.address = address;
    file.header = root->header;
    file.payload = std::make_shared<const io::Bytes>(std::move(root->payload));
    file.context = test::local_context(storage);
    file.destination = dir.path() / "out.bin";
    auto written = vossel::testing::run_await(read_content_to_file(std::move(file)));
    out.push_back(written ? std::string() : written.error().display());
    if (!written) {
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.bin")) << "no file is made of damaged bytes";
    }
    // The test calls this several times with the same output name. A file left by a successful
    // read would make the check above fail after the next damaged one.
    std::filesystem::remove(dir.path() / "out.bin");
    return out;
  }

  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> storage;
};

void expect_damage(const std::vector<std::string>& failures, const storage::Hash32& hash) {
  // An empty vector would otherwise pass, as the loop would check nothing.
  ASSERT_FALSE(failures.empty());
  const char* ways[] = {"into the caller's buffer", "into new memory", "into a file", "?"};
  for (std::size_t i = 0; i < failures.size(); ++i) {
    const std::string& failure = failures[i];
    // The hash looked for is that of the damaged fragment, which need not be the address asked
    // for: a read of the list has to name the leaf in it.
    EXPECT_NE(failure.find("Stored content " + storage::hex_text(hash)), std::string::npos)
        << ways[std::min<std::size_t>(i, 3)] << ": " << failure;
    EXPECT_NE(failure.find("is damaged"), std::string::npos) << failure;
  }
}

TEST_P(DamagedRead, ALeafReadDirectlyOrInAListFailsWithItsAddress) {
  const io::Bytes first = test::wordy(kLeaf, 1);
  const io::Bytes second = test::wordy(kLeaf, 2);
  const io::Bytes other = test::wordy(kLeaf, 3);  // what the damaged leaf holds instead
  const storage::Hash32 h1 = storage::content_hash(first);
  const storage::Hash32 h2 = storage::content_hash(second);
  put_leaf(storage, first, GetParam().mode, h1);
  put_leaf(storage, second, GetParam().mode, h2);
  io::Bytes list = test::list_entry(h1, 0);
  test::append(list, test::list_entry(h2, kLeaf));
  const storage::Hash32 root = test::put_raw(storage, storage::kFragmentFlagFragmented, list, 2 * kLeaf);
  // Every way of reading works while both leaves are intact, so the failures further down come
  // from the one leaf replaced and not from the hand-built list.
  for (const auto& failure : failures({root, test::kTail}, 2 * kLeaf)) EXPECT_EQ(failure, "");

  // The replacement also has 4096 content bytes, so the content size gives nothing away and the
  // hash has to.
  put_leaf(storage, other, GetParam().mode, h2);  // other bytes under the second leaf's address
  {
    SCOPED_TRACE("the leaf itself");
    expect_damage(failures({h2, test::kTail}, kLeaf), h2);
  }
  SCOPED_TRACE("the list holding it");
  expect_damage(failures({root, test::kTail}, 2 * kLeaf), h2);
}

INSTANTIATE_TEST_SUITE_P(Forms, DamagedRead, ::testing::ValuesIn(kLeafForms),
                         [](const ::testing::TestParamInfo<LeafForm>& info) { return std::string(info.param.name); });

TEST(DamagedList, AListWhoseBytesAreNotItsAddressFails) {
  vossel::testing::TempDir dir;
  auto storage = test::open_store(dir.path() / "store");
  ASSERT_TRUE(storage);
  const io::Bytes leaf = test::wordy(kLeaf, 4);
  const storage::Hash32 h = test::put_raw(storage, 0, leaf, kLeaf);
  io::Bytes list = test::list_entry(h, 0);
  test::append(list, test::list_entry(h, kLeaf));
  io::Bytes claimed = list;
  claimed[0] ^= 1;  // the list the address names
  // Only the hash of the altered copy is used; the copy itself is not stored. What is stored under
  // that hash is the well-formed list, whose leaf is readable, so the mismatch between the list's
  // bytes and its address is what has to fail the read.
  const storage::Hash32 root = storage::content_hash(claimed);
  test::put_raw(storage, storage::kFragmentFlagFragmented, list, 2 * kLeaf, root);
  io::Bytes buffer(2 * kLeaf);
  ContentReadRequest request;
  request.context = test::local_context(storage);
  request.address = {root, test::kTail};
  request.end = buffer.size();
  request.slice = read::CallerBuffer::over(buffer);
  auto read = vossel::testing::run_await(read_content_into_buffer(std::move(request)));
  ASSERT_FALSE(read);
  // This looks for the damage error itself, so a read that failed for some other cause does not
  // pass.
  EXPECT_NE(storage::find_content_damage(read.error()), nullptr) << read.error().display();
  auto whole = vossel::testing::run_await(read_whole_content(test::local_context(storage), {root, test::kTail}));
  ASSERT_FALSE(whole);
  EXPECT_NE(storage::find_content_damage(whole.error()), nullptr) << whole.error().display();
}

}  // namespace
}  // namespace vossel::defrag
