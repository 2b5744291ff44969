/*
 * Reads byte ranges from an open file with read_store_file_range, whose arguments are the file,
 * the length and then the offset. A read gives back a buffer of exactly the requested length or an
 * io error, never a shortened result.
 */
#include "vossel/storage/store_file_read.hpp"

#include <gtest/gtest.h>

#include <string>

#include "storage_test_support.hpp"
#include "vossel/io/io_driver.hpp"

namespace vossel::storage::test {
namespace {

io::IoFile open_file(const fs::path& path) {
  auto file = run_await(io::io_driver_open(io::default_io_driver(), path, io::FileOpenOptions::read_only()));
  // Throws because gtest's ASSERT macros work only in functions that return void.
  if (!file) throw std::runtime_error(file.error().display());
  return std::move(*file);
}

std::string file_of_110_bytes() {
  std::string content;
  // The letters repeat every 26 bytes, so a read that starts a few bytes off yields different
  // text.
  for (int i = 0; i < 110; ++i) content.push_back(static_cast<char>('A' + i % 26));
  return content;
}

TEST(ReadStoreFileRange, ReadsExactRanges) {
  TempDir dir;
  const std::string content = file_of_110_bytes();
  write_file(dir / "pack", content);
  io::IoFile file = open_file(dir / "pack");

  // 94 + 16 = 110 ends exactly at the end of the file.
  auto tail = run_await(read_store_file_range(file, 16, 94));
  ASSERT_TRUE(tail.has_value()) << tail.error().display();
  EXPECT_EQ(std::string((*tail)->begin(), (*tail)->end()), content.substr(94));

  // An empty range succeeds even at offset 200, well past the end.
  auto empty = run_await(read_store_file_range(file, 0, 200));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->empty());
}

TEST(ReadStoreFileRange, RangePastTheEndFails) {
  TempDir dir;
  write_file(dir / "pack", file_of_110_bytes());
  io::IoFile file = open_file(dir / "pack");
  // 100 + 16 = 116 passes the end, and the ten bytes that do exist are not returned.
  auto past = run_await(read_store_file_range(file, 16, 100));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind, io::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(past.error().display(), "file ended before the requested read length");
}

TEST(ReadStoreFileRange, FileMayBeReleasedWhileTheReadIsPending) {
  TempDir dir;
  const std::string content = file_of_110_bytes();
  write_file(dir / "pack", content);
  auto pending = [&] {
    io::IoFile file = open_file(dir / "pack");
    return read_store_file_range(file, 10, 5);
  }();  // the caller's IoFile is gone before the read starts
  auto bytes = run_await(std::move(pending));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string((*bytes)->begin(), (*bytes)->end()), content.substr(5, 10));
}

}  // namespace
}  // namespace vossel::storage::test
