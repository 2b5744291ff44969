/*
 * Tests stepping a VosselPath up to its parent, and naming record shard folders. A path carries a
 * display text and a folded key, each with its own start and end; `path_ref_parent` changes the
 * path in place, so the tests call it repeatedly and then check both ranges.
 */
#include "vossel/working_copy/working_copy_paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vossel::working_copy::test {
namespace {

TEST(PathRefParent, Cases) {
  struct Case {
    std::string_view path;
    std::string_view parent;
  };
  const Case cases[] = {
      {"a/b/c", "a/b"}, {"a/b", "a"}, {"a", ""}, {"", ""}, {"dir/File.TXT", "dir"},
  };
  for (const Case& c : cases) {
    VosselPath path = VosselPath::from_display(c.path);
    path_ref_parent(path);
    EXPECT_EQ(path_ref_as_str(path), c.parent) << c.path;
    std::string key(c.parent);
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(path_entry_as_str(path), key) << c.path;
    EXPECT_EQ(path.display_start, 0u);
  }
}

// Going up from the root is harmless: the fourth call leaves the path at the root.
TEST(PathRefParent, RepeatedUpToTheRoot) {
  VosselPath path = VosselPath::from_display("x/y/z");
  path_ref_parent(path);
  path_ref_parent(path);
  EXPECT_EQ(path_ref_as_str(path), "x");
  path_ref_parent(path);
  EXPECT_TRUE(path.is_root());
  EXPECT_EQ(path_entry_as_str(path), "");
  path_ref_parent(path);
  EXPECT_TRUE(path.is_root());
}

TEST(PathRefParent, EachRangeIsCutAtItsOwnSlash) {
  // The key folding changes byte lengths: "İ" (2 bytes) folds to "i̇" (3 bytes).
  VosselPath path = VosselPath::from_texts("\xc4\xb0x/\xc4\xb0y/z", "i\xcc\x87x/i\xcc\x87y/z");
  path_ref_parent(path);
  EXPECT_EQ(path_ref_as_str(path), "\xc4\xb0x/\xc4\xb0y");
  EXPECT_EQ(path_entry_as_str(path), "i\xcc\x87x/i\xcc\x87y");
  // The display text keeps 3 + 1 + 3 = 7 bytes and the key 4 + 1 + 4 = 9, so one shared offset
  // would cut one of them in the wrong place.
  EXPECT_EQ(path.display_end, 7u);
  EXPECT_EQ(path.key_end, 9u);
  path_ref_parent(path);
  EXPECT_EQ(path_ref_as_str(path), "\xc4\xb0x");
  EXPECT_EQ(path_entry_as_str(path), "i\xcc\x87x");
}

// The view starts right after the slash at offset 3. Once only "a" remains, the search must stop
// at the start of the view instead of finding that slash, which leaves an empty range at 4.
TEST(PathRefParent, WorksOnAViewInsideALongerText) {
  VosselPath path = VosselPath::from_display("top/a/b/tail");
  path.display_start = path.key_start = 4;
  path.display_end = path.key_end = 7;  // "a/b"
  path_ref_parent(path);
  EXPECT_EQ(path_ref_as_str(path), "a");
  path_ref_parent(path);
  EXPECT_EQ(path_ref_as_str(path), "");
  EXPECT_EQ(path.display_start, 4u);
}

// Small numbers are padded to two digits, so 10 gives "0a"; 171 is 10 * 16 + 11 and gives "ab".
TEST(RecordShardPath, TwoLowerCaseHexDigits) {
  EXPECT_EQ(record_shard_path("/x", 0), std::filesystem::path("/x/00"));
  EXPECT_EQ(record_shard_path("/x", 10), std::filesystem::path("/x/0a"));
  EXPECT_EQ(record_shard_path("/x", 171), std::filesystem::path("/x/ab"));
  EXPECT_EQ(record_shard_path("/x", 255), std::filesystem::path("/x/ff"));
  EXPECT_EQ(record_shard_path("records", 16), std::filesystem::path("records/10"));
}

}  // namespace
}  // namespace vossel::working_copy::test
