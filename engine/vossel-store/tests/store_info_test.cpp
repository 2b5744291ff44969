/*
 * Checks the 12-byte store info record from both sides: decoding bytes in memory, and reading and
 * writing the file that holds them. Reading has three outcomes, namely an error, an empty optional
 * for a missing file, and a record. Writing goes through a sibling `.tmp` file that must be gone
 * afterwards, whether the write succeeded or failed.
 */
#include "vossel/store/store_info.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "vossel/testing/test_support.hpp"

namespace vossel::store {
namespace {

using testing::run_await;

// Lays each word out least significant byte first whatever the host's byte order, so 7 becomes 07
// 00 00 00.
std::vector<std::uint8_t> bytes_of(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> out;
  for (auto w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return out;
}

TEST(StoreInfoTest, DecodesAndRefusesAsTheFormatSays) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    InfoFileError::Kind kind;  // ignored when `ok`
    const char* message;       // nullptr: decodes
  };
  // Four words make 16 bytes; the last one lies beyond the record and must be ignored, so this
  // case decodes to the same value as the exact one.
  auto long_file = bytes_of({kStoreInfoMagic, 0, 7, 0xdeadbeef});
  auto short_file = bytes_of({kStoreInfoMagic, 0, 7});
  short_file.pop_back();
  const Case cases[] = {
      {"exact", bytes_of({kStoreInfoMagic, 0, 7}), {}, nullptr},
      {"longer", long_file, {}, nullptr},
      {"short", short_file, InfoFileError::Kind::UnexpectedEof, "Info file is 11 bytes, expected 12"},
      {"empty", {}, InfoFileError::Kind::UnexpectedEof, "Info file is 0 bytes, expected 12"},
      {"magic", bytes_of({1, 0, 7}), InfoFileError::Kind::InvalidData,
       "Info file has invalid magic 0x00000001, expected 0x495f5349"},
      {"version", bytes_of({kStoreInfoMagic, 1, 7}), InfoFileError::Kind::InvalidData,
       "Info file has unsupported version 1, expected 0"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_store_info(c.bytes);
    if (c.message == nullptr) {
      ASSERT_TRUE(decoded.has_value()) << c.name;
      EXPECT_EQ(*decoded, (StoreInfo{kStoreInfoMagic, 0, 7})) << c.name;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.name;
      EXPECT_EQ(decoded.error().kind, c.kind) << c.name;
      EXPECT_EQ(decoded.error().display(), c.message) << c.name;
    }
  }
}

TEST(StoreInfoTest, ReadTellsAbsentPresentAndFailedApart) {
  testing::TempDir dir;
  auto absent = run_await(read_store_info(dir / "info"));
  ASSERT_TRUE(absent.has_value());
  // The outer value says the read worked, the empty inner one that there is no file.
  EXPECT_FALSE(absent->has_value());

  // The length is spelled out because the literal contains zero bytes: three 4-byte words and the
  // 5 letters of "extra" give 17.
  testing::write_file(dir / "info", std::string("IS_I\0\0\0\0\x07\0\0\0extra", 17));
  auto present = run_await(read_store_info(dir / "info"));
  ASSERT_TRUE(present.has_value() && present->has_value());
  EXPECT_EQ((*present)->value, 7u);

  // A folder exists at the path but cannot be read as a file, so it must count as a failure and
  // not as absent.
  std::filesystem::create_directories(dir / "folder");
  auto failed = run_await(read_store_info(dir / "folder"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, InfoFileError::Kind::Io);
  const auto error = failed.error().into_store_error("Failed to load store info file");
  // `rfind` with position 0 matches at the start alone, which makes this a prefix check; the text
  // after it comes from the system.
  EXPECT_EQ(error.display().rfind("Failed to load store info file: ", 0), 0u);
}

TEST(StoreInfoTest, InitialWriteLeavesExactlyTheDefaultRecord) {
  testing::TempDir dir;
  ASSERT_TRUE(run_await(write_initial_store_info(dir / "info", StoreInfo{})));
  // The default value is 0xFFFFFFFF, stored after the magic and a zero version.
  EXPECT_EQ(testing::read_file(dir / "info"), std::string("\x49\x53\x5F\x49\0\0\0\0\xFF\xFF\xFF\xFF", 12));
  EXPECT_FALSE(std::filesystem::exists(dir / "info.tmp"));
}

TEST(StoreInfoTest, StaleTemporaryFromACrashDoesNotBlockTheWrite) {
  testing::TempDir dir;
  testing::write_file(dir / "info.tmp", "half");
  ASSERT_TRUE(run_await(write_initial_store_info(dir / "info", StoreInfo{})));
  EXPECT_EQ(testing::read_file(dir / "info").size(), 12u);
  EXPECT_FALSE(std::filesystem::exists(dir / "info.tmp"));
}

TEST(StoreInfoTest, FailedWriteLeavesNoTemporary) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "info");  // the rename onto a folder fails
  auto written = run_await(write_initial_store_info(dir / "info", StoreInfo{}));
  EXPECT_FALSE(written.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "info.tmp"));
}

}  // namespace
}  // namespace vossel::store
