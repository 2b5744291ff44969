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

}  // namespace
}  // namespace tw2::vossel_service
