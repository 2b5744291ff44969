/*
 * Runs `write_scratch_file` against a real local store: a test stores bytes, builds a node that
 * points at them, writes the node to a path and compares the file with the bytes. Successful
 * writes, refused destinations and failed writes each have a test, and a failure must leave
 * neither a file nor a count behind. The tests reach the writer through one fixture, whose
 * progress counters add up over all writes of a test.
 */
#include "vossel/text_merge/scratch_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "fragment_test_support.hpp"

namespace vossel::text_merge {
namespace {

namespace fs = std::filesystem;

class ScratchFiles : public ::testing::Test {
 protected:
  // Declared first because the initializers below take their paths from it; members are destroyed
  // in reverse, so the folder also outlives the store opened inside it.
  vossel::testing::TempDir dir_;
  fs::path root_ = dir_.path() / "work";
  fs::path scratch_ = dir_.path() / "scratch";
  std::shared_ptr<store::ImmutableStorage> store_ = state::test::open_store(dir_.path() / "store");
  ScratchRepository repository_{root_, state::local_store_access(store_, state::test::kRepository)};
  std::shared_ptr<state::RealizeProgress> progress_ = std::make_shared<state::RealizeProgress>();

  void SetUp() override { fs::create_directories(root_); }

  // Stores the bytes and returns a file node that points at them. Empty bytes are not stored: the
  // node keeps its default address and size 0.
  state::Node node_for(std::string_view bytes, std::uint16_t mode = 0) {
    state::Node node;
    node.flags = state::node_flags::File;
    node.mode = mode;
    node.size = bytes.size();
    if (!bytes.empty()) {
      const storage::Address address =
          state::test::store_content(store_, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      // A node's address is one run of 48 bytes: the 32-byte hash, then the 16-byte tail.
      std::memcpy(node.address.data(), address.hash.data(), 32);
      std::memcpy(node.address.data() + 32, address.tail.data(), 16);
    }
    return node;
  }

  std::expected<void, RealizeError> write(const fs::path& destination, const state::Node& node) {
    return vossel::testing::run_await(write_scratch_file(repository_, destination, node, progress_));
  }

  // No file of the folder is left under its temporary name.
  void expect_no_temporary_files() {
    // The recursive iterator throws on a folder that does not exist, so a test whose writes made
    // none stops here.
    if (!fs::exists(scratch_)) return;
    for (const auto& entry : fs::recursive_directory_iterator(scratch_))
      EXPECT_FALSE(entry.path().string().ends_with(kScratchTempSuffix)) << entry.path();
  }
};

TEST_F(ScratchFiles, WritesStoredContentIntoNewFolders) {
  const std::string small = "base version\n";
  std::string large(700'000, '\0');
  // The pattern repeats every 23 bytes, so a piece written at an offset that is wrong by anything
  // but a multiple of 23 changes the comparison.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t mode;
  };
  const Case cases[] = {
      {"one fragment", small, 0},
      {"several fragments", large, 0},
      {"executable", "#!/bin/sh\nexit 0\n", 1},
      {"empty", "", 0},
      {"empty and executable", "", 1},
  };
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path destination = scratch_ / c.name / "nested" / "file~base";
    ASSERT_TRUE(write(destination, node_for(c.bytes, c.mode)).has_value());
    EXPECT_EQ(vossel::testing::read_file(destination), c.bytes);
    struct stat info {};
    ASSERT_EQ(::stat(destination.c_str(), &info), 0);
    // All three execute bits must be set to count as executable: 0755 gives 0111 and passes, 0744
    // gives 0100 and does not.
    EXPECT_EQ((info.st_mode & 0111) == 0111, c.mode == 1);
    // The counters are running totals: after the second case they must read 2 files and 700,013
    // bytes (13 + 700,000). An empty file adds to the files but not to the bytes.
    files += 1;
    bytes += c.bytes.size();
    EXPECT_EQ(progress_->files_realized.load(), files);
    EXPECT_EQ(progress_->bytes_realized.load(), bytes);
  }
  // Writing again replaces the file.
  const fs::path again = scratch_ / "one fragment" / "nested" / "file~base";
  ASSERT_TRUE(write(again, node_for("theirs\n")).has_value());
  EXPECT_EQ(vossel::testing::read_file(again), "theirs\n");
  expect_no_temporary_files();
}

TEST_F(ScratchFiles, RefusesDestinationsInsideTheWorkingTree) {
  fs::create_directories(root_ / "sub");
  // A path through this link does not contain the root's path as text, so only resolving the link
  // shows that it leads inside.
  fs::create_directory_symlink(root_ / "sub", dir_.path() / "link-into-work");
  // `scratch_` is not created in this test, so the entry with `..` passes through a folder that
  // does not exist and must still be recognized.
  const fs::path refused[] = {
      root_,
      root_ / "file~mine",
      root_ / "sub" / "deeper" / "file",
      scratch_ / ".." / "work" / "file",
      dir_.path() / "link-into-work" / "file",
      fs::path(root_.string() + "/"),
  };
  const state::Node node = node_for("content\n");
  for (const fs::path& destination : refused) {
    SCOPED_TRACE(destination.string());
    auto result = write(destination, node);
    ASSERT_FALSE(result.has_value());
    // The message names the destination as the caller spelled it, not its resolved form.
    EXPECT_EQ(result.error().display(),
              "Refusing to write scratch file " + destination.string() + " inside the repository root");
  }
  EXPECT_FALSE(fs::exists(root_ / "file~mine"));
  // The refusal has to come before any folder is made for the destination.
  EXPECT_FALSE(fs::exists(root_ / "sub" / "deeper"));
  EXPECT_EQ(progress_->files_realized.load(), 0u);

  // A sibling whose name begins with the root's name is outside it.
  const fs::path sibling = fs::path(root_.string() + "-scratch") / "file~mine";
  // The path starts with the same characters as the root, so comparing strings instead of path
  // components would refuse it.
  ASSERT_TRUE(write(sibling, node).has_value());
  EXPECT_EQ(vossel::testing::read_file(sibling), "content\n");

  // Without a known root nothing is refused.
  repository_.working_tree.reset();
  ASSERT_TRUE(write(root_ / "file~mine", node).has_value());
  EXPECT_TRUE(fs::exists(root_ / "file~mine"));
}

TEST_F(ScratchFiles, FailuresLeaveNoFileAndCountNothing) {
  // Content the store does not hold.
  state::Node missing;
  missing.flags = state::node_flags::File;
  missing.size = 10;
  missing.address[0] = 0x42;
  const fs::path destination = scratch_ / "missing~theirs";
  auto result = write(destination, missing);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().display().starts_with("Failed to sync file " + destination.string() + ": "))
      << result.error().display();
  EXPECT_FALSE(fs::exists(destination));

  // Content that does not match the node's size, shorter or none at all.
  for (const std::uint64_t size : {std::uint64_t{10}, std::uint64_t{3}}) {
    // The address leads to 5 stored bytes while the node claims 10, then 3, so a mismatch in
    // either direction must fail.
    state::Node wrong_size = node_for("12345");
    wrong_size.size = size;
    const fs::path short_file = scratch_ / ("short~mine" + std::to_string(size));
    auto wrong = write(short_file, wrong_size);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().display(), "Failed to sync file " + short_file.string() +
                                           ": the stored content holds 5 bytes, the node " + std::to_string(size));
    EXPECT_FALSE(fs::exists(short_file));
  }
  // Unlike the empty node of `node_for`, this one claims 4 bytes under a default address, so it
  // must fail instead of producing an empty file.
  state::Node no_content;
  no_content.size = 4;
  auto none = write(scratch_ / "none~base", no_content);
  ASSERT_FALSE(none.has_value());
  EXPECT_FALSE(fs::exists(scratch_ / "none~base"));

  // A folder that cannot be made: a file stands where it should be.
  vossel::testing::write_file(dir_.path() / "blocker", "x");
  auto blocked = write(dir_.path() / "blocker" / "file~base", node_for("content\n"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().display().starts_with("Failed to create scratch directory: "))
      << blocked.error().display();

  // Five writes have failed by now, some of them with content that the store does hold, and
  // neither counter may have moved.
  EXPECT_EQ(progress_->files_realized.load(), 0u);
  EXPECT_EQ(progress_->bytes_realized.load(), 0u);
  expect_no_temporary_files();
}

}  // namespace
}  // namespace vossel::text_merge
