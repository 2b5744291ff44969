/*
 * Pins down small store helpers: the error for an item offset past its content, the parser for
 * two-digit hex names, the existence query and the creation of a target's parent directory. The
 * file system helpers are awaitables that run_await completes against a temporary directory. They
 * answer with a value or a StorageError, whose text, trace and OS code are compared as well.
 */
#include "vossel/storage/store_file_helpers.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "storage_test_support.hpp"

namespace vossel::storage::test {
namespace {

using namespace vossel::error_set;

TEST(InvalidItemOffsetError, NamesOffsetThenContentSize) {
  // The offset comes first and the content size second; two different numbers make a swap show up
  // in the text.
  StorageError error = invalid_item_offset_error(10, 5);
  ASSERT_TRUE(error.is<InvalidArguments>());
  EXPECT_EQ(error.display(), "invalid arguments: item offset 10 starts past the 5 byte content");
  EXPECT_EQ(error.code(), 3);
  ASSERT_EQ(error.trace().locations.size(), 1u);
  EXPECT_FALSE(error.trace().locations[0].context);
}

TEST(ParseHexByteName, Cases) {
  struct Case {
    std::string_view text;
    std::optional<std::uint8_t> expected;
  };
  // Only exactly two lowercase hex digits are accepted. "-1" and " 1" have the right length and
  // would pass a lenient number parser such as strtol. The case with a NUL gives its length
  // explicitly, since a view built from the plain literal would stop after the first character.
  const Case cases[] = {
      {"00", 0},           {"ff", 255},         {"a0", 160},         {"0a", 10},
      {"7f", 127},         {"FF", std::nullopt}, {"fF", std::nullopt}, {"f", std::nullopt},
      {"fff", std::nullopt}, {"0g", std::nullopt}, {"", std::nullopt},  {"-1", std::nullopt},
      {" 1", std::nullopt}, {std::string_view("0\0", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_hex_byte_name(c.text), c.expected) << "text \"" << c.text << "\"";
  }
  for (int b = 0; b < 256; ++b) {
    // Two digits plus the terminating NUL that snprintf writes.
    char name[3];
    std::snprintf(name, sizeof name, "%02x", b);
    EXPECT_EQ(parse_hex_byte_name(name), std::optional<std::uint8_t>(static_cast<std::uint8_t>(b)));
  }
}

TEST(StorePathExists, AnswersAndErrors) {
  TempDir dir;
  fs::create_directory(dir / "group");
  write_file(dir / "file", "x");
  fs::create_symlink(dir / "group", dir / "link");
  fs::create_symlink(dir / "missing-target", dir / "dangling");

  auto directory = run_await(store_path_exists(dir / "group"));
  ASSERT_TRUE(directory.has_value());
  EXPECT_TRUE(*directory);
  auto link = run_await(store_path_exists(dir / "link"));
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(*link);

  // A path that does not exist is a normal answer of false, not an error.
  auto missing = run_await(store_path_exists(dir / "group" / "index_00"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  auto dangling = run_await(store_path_exists(dir / "dangling"));
  ASSERT_TRUE(dangling.has_value());
  EXPECT_FALSE(*dangling) << "links are followed";

  // Here a regular file stands where a directory is needed. That is reported as ENOTDIR, so
  // callers can tell it apart from a plain absence.
  auto below_file = run_await(store_path_exists(dir / "file" / "child"));
  ASSERT_FALSE(below_file.has_value());
  EXPECT_TRUE(below_file.error().is_os(ENOTDIR)) << below_file.error().display();
}

TEST(EnsureParentDirectory, CreatesMissingDirectories) {
  TempDir dir;
  const fs::path target = dir / "a" / "b" / "c" / "content.bin";
  auto created = run_await(ensure_parent_directory(target));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_FALSE(fs::exists(target));
}

TEST(EnsureParentDirectory, ExistingDirectoryIsUnchanged) {
  TempDir dir;
  fs::create_directory(dir / "d");
  write_file(dir / "d" / "keep", "k");
  // Adding an entry to a directory changes its write time, so an equal time shows that nothing was
  // created in it, the target included.
  const auto before = fs::last_write_time(dir / "d");
  auto result = run_await(ensure_parent_directory(dir / "d" / "new-file"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(fs::last_write_time(dir / "d"), before);
  EXPECT_TRUE(fs::exists(dir / "d" / "keep"));
}

TEST(EnsureParentDirectory, TargetsWithoutParentSucceedWithoutAction) {
  // "bare-name/" is the subtle case: fs::path gives it the parent "bare-name", so using
  // parent_path unchecked would create that directory in the working directory. The check after
  // the loop shows that it does not appear.
  for (const char* target : {"", "/", "bare-name", "bare-name/"}) {
    auto result = run_await(ensure_parent_directory(fs::path(target)));
    EXPECT_TRUE(result.has_value()) << "target \"" << target << "\"";
  }
  EXPECT_FALSE(fs::exists("bare-name"));
}

TEST(EnsureParentDirectory, ParentThroughARegularFileFails) {
  TempDir dir;
  write_file(dir / "blocker", "x");
  struct Case {
    std::string below_blocker;
    std::string shown;  // how the target's part below the blocker reads in the context
  };
  // A name that is not UTF-8 reads as U+FFFD, as paths do in every other context.
  const Case cases[] = {
      {"sub/file", "sub/file"},
      {"\xff/file", "\xEF\xBF\xBD/file"},
  };
  for (const Case& c : cases) {
    const fs::path target = dir / "blocker" / c.below_blocker;
    auto result = run_await(ensure_parent_directory(target));
    ASSERT_FALSE(result.has_value()) << c.shown;
    const StorageError& error = result.error();
    ASSERT_TRUE(error.is<Internal>());
    const std::string context = "creating the directory of " + (dir / "blocker").string() + "/" + c.shown;
    // The display starts with the context, followed by ": " and then the cause. The context names
    // the whole target, not just the directory that could not be made.
    EXPECT_EQ(error.display().substr(0, context.size()), context) << error.display();
    EXPECT_EQ(error.display().substr(context.size(), 2), ": ");
    ASSERT_EQ(error.trace().locations.size(), 1u);
    EXPECT_EQ(*error.trace().locations[0].context, context);
    // The OS error code stays available although the error is of the Internal kind.
    EXPECT_TRUE(error.io_error_code().has_value());
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "blocker"));
}

}  // namespace
}  // namespace vossel::storage::test
