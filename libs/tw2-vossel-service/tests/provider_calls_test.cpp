/*
 * Checks the helper that reads a blob's file into a string and the one that picks a blob's address
 * out of a listing. The read test needs a real temporary folder because its failures must come
 * from the file system, while the picking test works on lists built in memory. Both helpers return
 * failures as values, and the tests compare the cause or the whole message.
 */
#include "tw2/vossel_service/provider_calls.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tw2/testing/temp_dir.hpp"

namespace tw2::vossel_service {
namespace {

namespace fs = std::filesystem;

TEST(ReadBlobFile, GivesTheBytesOrAnIoErrorWithTheSystemsCause) {
  tw2::testing::TempDir dir;
  const fs::path file = dir.path() / "blob.tmp";
  {
    // The inner scope closes the stream, which flushes it, before the file is read back. The
    // length given to std::string keeps the NUL byte, so a reader that stops at a NUL would return
    // 1 byte instead of 9003.
    std::ofstream out(file, std::ios::binary);
    out << std::string("a\0b", 3) << std::string(9000, 'x');
  }
  auto bytes = read_blob_file(file);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  EXPECT_EQ(*bytes, std::string("a\0b", 3) + std::string(9000, 'x'));

  fs::create_directory(dir.path() / "folder");
  const struct {
    fs::path path;
    std::errc cause;
  } failures[] = {
      {dir.path() / "missing.tmp", std::errc::no_such_file_or_directory},
      // Opens, then fails on the first read.
      {dir.path() / "folder", std::errc::is_a_directory},
  };
  for (const auto& failure : failures) {
    auto read = read_blob_file(failure.path);
    ASSERT_FALSE(read.has_value()) << failure.path;
    const auto* io = read.error().get_if<vcs::vcs_errors::Io>();
    ASSERT_NE(io, nullptr) << read.error().display();
    EXPECT_EQ(io->error.code, std::make_error_code(failure.cause)) << failure.path;
  }
}

TEST(PickBlobAddress, TheRequestedPathsOwnAddressElseAFolderOrNotFound) {
  const std::string rev(64, 'r');
  const auto file = [](std::string path, char address) {
    // An address is one letter repeated 64 times, so a mismatch shows which entry was picked.
    return ListingEntry{std::move(path), std::string(64, address)};
  };
  const auto folder = [](std::string path) { return ListingEntry{std::move(path), std::uint64_t{2}}; };
  const std::string directory = "` is a directory at revision `" + rev + "`";
  struct Case {
    const char* path;
    std::vector<ListingEntry> listed;
    std::string address;  // empty: the error below
    std::string error;
  };
  // A path is matched after its extra `./` and `//` are dropped, yet an error quotes it as
  // requested, so `art/` keeps its slash. A file listed under another path still counts when no
  // entry matches: `c.txt` with only `other.txt` listed gives the address of o's.
  const Case cases[] = {
      {"art/c.txt", {file("art/b.txt", 'b'), file("art/c.txt", 'c')}, std::string(64, 'c'), ""},
      {"./art//c.txt", {file("art/b.txt", 'b'), file("art/c.txt", 'c')}, std::string(64, 'c'), ""},
      {"c.txt", {file("other.txt", 'o')}, std::string(64, 'o'), ""},
      {"art", {folder("art"), file("art/c.txt", 'c')}, "", "vossel resolve_blob_address: `art" + directory},
      {"art/", {folder("art"), file("art/c.txt", 'c')}, "", "vossel resolve_blob_address: `art/" + directory},
      {"gone.txt", {}, "", "vossel resolve_blob_address: `gone.txt` not found at revision `" + rev + "`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto picked = pick_blob_address(c.listed, c.path, rev);
    if (c.error.empty()) {
      ASSERT_TRUE(picked.has_value()) << picked.error().display();
      EXPECT_EQ(*picked, c.address);
      continue;
    }
    ASSERT_FALSE(picked.has_value()) << *picked;
    EXPECT_EQ(picked.error().code(), "internal");
    EXPECT_EQ(picked.error().display(), c.error);
  }
}

}  // namespace
}  // namespace tw2::vossel_service
