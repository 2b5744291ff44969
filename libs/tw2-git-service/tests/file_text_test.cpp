/*
 * Runs byte strings and real files through decode_file_text, decode_file_head and read_file_text
 * and compares the text, size and binary flag they give. The first test is a table of bytes in
 * memory; the second writes files to a temporary folder, some too large to show. Missing text has
 * two meanings that is_binary tells apart: true when the content is not readable text, false when
 * it is merely longer than kShownTextLimit.
 */
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "tw2/git_service/file_text.hpp"

namespace tw2::git_service::test {
namespace {

TEST(FileText, Decisions) {
  const struct {
    const char* name;
    // The path matters as well as the bytes: "model.FBX" holds plain text and is still judged
    // binary by its extension, whatever the case of the letters.
    const char* path;
    // Rows with a zero byte pass an explicit length, since a plain literal would be cut at its
    // first NUL.
    std::string bytes;
    // The size counts the input bytes, not the decoded text: "hi" in UTF-16 is 2 bytes of mark and
    // 4 of text, so 6.
    FileTextContent expected;
  } cases[] = {
      {"empty", "a.txt", "", {"", 0, false}},
      {"bare mark", "a.txt", "\xff\xfe", {"", 2, false}},
      {"utf-16le", "a.txt", std::string("\xff\xfeh\0i\0", 6), {"hi", 6, false}},
      {"utf-16be", "a.txt", std::string("\xfe\xff\0h\0\xe9", 6), {"h\xc3\xa9", 6, false}},
      {"odd utf-16", "a.txt", std::string("\xff\xfeh\0i", 5), {std::nullopt, 5, true}},
      {"utf-16 with nul", "a.txt", std::string("\xff\xfe\0\0", 4), {std::nullopt, 4, true}},
      {"unpaired surrogate", "a.txt", std::string("\xfe\xff\xd8\x3d\0a", 6), {std::nullopt, 6, true}},
      {"surrogate pair", "a.txt", std::string("\xff\xfe\x3d\xd8\x00\xde", 6), {"\xf0\x9f\x98\x80", 6, false}},
      {"binary extension", "model.FBX", "plain text", {std::nullopt, 10, true}},
      {"spine", "skeleton.spine", "{}", {std::nullopt, 2, true}},
      {"invalid utf-8", "a.txt", "\xc3\x28", {std::nullopt, 2, true}},
      {"text", "a.txt", "h\xc3\xa9llo", {"h\xc3\xa9llo", 6, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_file_text(c.path, c.bytes), c.expected) << c.name;
  std::string late_nul(9000, 'a');
  // A NUL this far in does not make the file binary; only the earlier part is searched for one.
  late_nul[8500] = '\0';
  EXPECT_FALSE(decode_file_text("a.txt", late_nul).is_binary);
  // The limit is inclusive: exactly kShownTextLimit bytes are shown, while one more byte drops the
  // text but keeps the full size and the non-binary verdict.
  const std::string limit(kShownTextLimit, 'x');
  EXPECT_TRUE(decode_file_text("a.txt", limit).text);
  const auto over = decode_file_text("a.txt", limit + "x");
  EXPECT_FALSE(over.text);
  EXPECT_FALSE(over.is_binary);
  EXPECT_EQ(over.size, kShownTextLimit + 1);
}

TEST(FileText, LargeFilesOnDiskAreJudgedFromTheirStart) {
  TempDir tmp;
  write_file(tmp.path() / "small.txt", "small");
  EXPECT_EQ(*read_file_text(tmp.path() / "small.txt"), (FileTextContent{"small", 5, false}));
  // Sparse files: large on paper, no disk used.
  write_file(tmp.path() / "big.txt", "text at the start");
  fs::resize_file(tmp.path() / "big.txt", 1ULL << 40);  // 1 TiB: reading it whole would never end
  auto big = read_file_text(tmp.path() / "big.txt");
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->text);
  EXPECT_EQ(big->size, 1ULL << 40);
  EXPECT_TRUE(big->is_binary);  // the zero bytes after the start
  write_file(tmp.path() / "wide.txt", std::string(kShownTextLimit + 10, 'w'));
  auto wide = read_file_text(tmp.path() / "wide.txt");
  EXPECT_FALSE(wide->text || wide->is_binary);
  // The head decides alone: an odd total length does not undo the mark.
  EXPECT_EQ(decode_file_head("a.txt", std::string("\xff\xfe" "a\0", 4), 3'000'001),
            (FileTextContent{std::nullopt, 3'000'001, false}));
  // A missing file gives an empty result, not a FileTextContent with empty text.
  EXPECT_FALSE(read_file_text(tmp.path() / "missing.txt"));
}

}  // namespace
}  // namespace tw2::git_service::test
