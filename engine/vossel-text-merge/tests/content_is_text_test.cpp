/*
 * Checks the text test at two levels: first the pure decision over byte strings, then the whole
 * path from a reference through a read to the answer. The second level uses a fixture with a
 * temporary folder that holds both a local store and plain files, so the same bytes can be asked
 * about by either route. Absent or empty content must answer NoContent, while a read that fails
 * for another reason must come back as an error.
 */
#include "vossel/text_merge/content_is_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fragment_test_support.hpp"

namespace vossel::text_merge {
namespace {

// The view carries its length, so NUL bytes inside the text are kept.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// `unit` must not be empty, or the loop never ends. The last copy is cut to fit: three bytes
// repeated to 5000 end after two bytes of the 1667th copy.
std::string repeat_to(std::string_view unit, std::size_t length) {
  std::string out;
  while (out.size() < length) out += unit;
  out.resize(length);
  return out;
}

// `bytes` is a std::string because some cases contain NUL bytes.
// ReadsTheStartOfStoredContentAndFiles also uses `name` as a file name, so it must be valid as one
// there.
struct Case {
  const char* name;
  std::string bytes;
  ContentText want;
};

TEST(BytesAreText, DecidesByTagSignatureAndUtf8) {
  // The explicit length is needed: without it the string would end at the first NUL, after the
  // 8-byte signature.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);
  // 4095 ASCII bytes and the first byte of "é": the limit split it.
  const std::string split_two = std::string(4095, 'a') + "\xC3";
  // 4093 ASCII bytes and three of the four bytes of U+1F600.
  const std::string split_four = std::string(4093, 'a') + "\xF0\x9F\x98";
  // Both split cases are 4096 bytes long. split_two is valid after cutting one byte, split_four
  // only after cutting three. In "abc\xFFdef" the largest cut still leaves "abc\xFF", so it stays
  // broken; its literal is written in two parts because the hex escape would otherwise take in
  // "def" as digits.
  const Case cases[] = {
      {"plain ASCII", "hello\nworld\n", ContentText::Text},
      {"UTF-8 with accents and CJK", "caf\xC3\xA9 \xE6\x96\x87\xE5\xAD\x97\n", ContentText::Text},
      {"CRLF text", "a\r\nb\r\n", ContentText::Text},
      {"tag in little-endian order, valid UTF-8 otherwise", std::string("\xC1\x83\x2A\x9E", 4) + "abc",
       ContentText::NotText},
      {"tag in big-endian order, valid UTF-8 otherwise", std::string("\x9E\x2A\x83\xC1", 4) + "abc",
       ContentText::NotText},
      {"a recognised image", png, ContentText::NotText},
      {"a recognised GIF", "GIF89a\x01\x01\x01\x01", ContentText::NotText},
      {"a recognised PDF", "%PDF-1.4\n%text only\n", ContentText::NotText},
      {"XML stays text", "<?xml version=\"1.0\"?>\n<a>b</a>\n", ContentText::Text},
      {"HTML stays text", "<!DOCTYPE html>\n<html><body>x</body></html>\n", ContentText::Text},
      {"a shell script stays text", "#!/bin/sh\necho hi\n", ContentText::Text},
      {"a Perl script stays text", "#!/usr/bin/perl\nprint 1;\n", ContentText::Text},
      {"an RTF document stays text", "{\\rtf1\\ansi hello}\n", ContentText::Text},
      {"an armoured PGP message stays text", "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nhi\n",
       ContentText::Text},
      {"a recognised text format that is not UTF-8", "#!/usr/bin/perl\nprint \"\xFF\";\n", ContentText::NotText},
      {"a character split at the limit", split_two, ContentText::Text},
      {"a four-byte character split after three bytes", split_four, ContentText::Text},
      {"an invalid byte inside", "abc\xFF" "def", ContentText::NotText},
      {"a lone invalid byte", "\xFF", ContentText::NotText},
      {"no bytes", "", ContentText::NotText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytes_are_text(bytes_of(c.bytes)), c.want);
  }
}

class StoredContentIsText : public ::testing::Test {
 protected:
  // Members are built in the order declared: the store needs the folder and the access needs the
  // store.
  vossel::testing::TempDir dir_;
  std::shared_ptr<store::ImmutableStorage> store_ = state::test::open_store(dir_.path() / "store");
  std::shared_ptr<const state::StoreAccess> access_ = state::local_store_access(store_, state::test::kRepository);

  // An error also returns NoContent, so the expectation on has_value is what tells a failed read
  // from content that is really absent.
  ContentText ask(ContentReference reference) {
    auto answer = vossel::testing::run_await(stored_content_is_text(std::move(reference)));
    EXPECT_TRUE(answer.has_value()) << answer.error().display();
    return answer.value_or(ContentText::NoContent);
  }

  StoredContent stored(std::string_view bytes) {
    return StoredContent{access_, state::test::store_content(store_, bytes_of(bytes))};
  }
};

TEST_F(StoredContentIsText, ReadsTheStartOfStoredContentAndFiles) {
  // Larger than one fragment: the test reads only the start of the list.
  const std::string long_text = repeat_to("line of text \xC3\xA9\n", 700'000);
  // 5008 bytes in all, so the read limit cuts this one too. In long_text the unit is 16 bytes, so
  // the limit of 4096 falls after 256 whole lines and splits no character.
  const std::string binary_tail = std::string("\x89PNG\r\n\x1a\n", 8) + repeat_to(std::string("\0\x01\xFE", 3), 5000);
  const Case cases[] = {
      {"short text", "hello\n", ContentText::Text},
      {"text of several fragments", long_text, ContentText::Text},
      {"an image", binary_tail, ContentText::NotText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(stored(c.bytes)), c.want);
    // The same bytes must get the same answer from disk as from the store.
    const auto file = dir_.path() / "work" / c.name;
    std::filesystem::create_directories(file.parent_path());
    vossel::testing::write_file(file, c.bytes);
    EXPECT_EQ(ask(file), c.want);
  }
}

TEST_F(StoredContentIsText, NothingToReadIsNoContent) {
  storage::Address unknown;
  // Each test gets a new fixture and nothing is stored in this one, so no content has this
  // address.
  unknown.hash[0] = 0x42;
  EXPECT_EQ(ask(StoredContent{access_, unknown}), ContentText::NoContent);
  EXPECT_EQ(ask(StoredContent{access_, storage::Address{}}), ContentText::NoContent) << "the empty content";
  EXPECT_EQ(ask(dir_.path() / "missing.txt"), ContentText::NoContent);
  // Unlike the missing file, this one opens; the answer comes from its empty head.
  vossel::testing::write_file(dir_.path() / "empty.txt", "");
  EXPECT_EQ(ask(dir_.path() / "empty.txt"), ContentText::NoContent);
}

TEST_F(StoredContentIsText, OtherReadFailuresAreErrors) {
  std::filesystem::create_directories(dir_.path() / "folder");
  // Called directly, as ask would record the expected error as a test failure.
  auto answer = vossel::testing::run_await(stored_content_is_text(dir_.path() / "folder"));
  EXPECT_FALSE(answer.has_value()) << "a folder is no file to read";
  // Without a store nothing can be said about the content, so this is an error and not NoContent.
  auto no_store = vossel::testing::run_await(stored_content_is_text(StoredContent{nullptr, storage::Address{}}));
  EXPECT_FALSE(no_store.has_value());
}

}  // namespace
}  // namespace vossel::text_merge
