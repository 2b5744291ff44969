#include "tw2/vcs/utf8_pieces.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw2::vcs {
namespace {

// Every split into two pieces, and the text byte by byte, give the answer of
// the whole text.
TEST(Utf8PiecesTest, AnySplitGivesTheAnswerOfTheWholeText) {
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"ascii", "gitdir: x\n", true},
      {"two, three and four byte sequences", "a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80" "d", true},
      {"zero bytes", std::string("a\0b", 3), true},
      {"ends inside a sequence", "ab\xE2\x82", false},
      {"lead without continuation", "a\xE2" "bc", false},
      {"stray continuation", "a\x80" "b", false},
      {"overlong", "a\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past the last code point", "\xF4\x90\x80\x80", false},
      {"no lead at all", "\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t at = 0; at <= c.text.size(); ++at) {
      Utf8Pieces check;
      check.add(std::string_view(c.text).substr(0, at));
      check.add(std::string_view(c.text).substr(at));
      EXPECT_EQ(check.finish(), c.valid) << "split at " << at;
    }
    Utf8Pieces bytes;
    for (char b : c.text) bytes.add(std::string_view(&b, 1));
    EXPECT_EQ(bytes.finish(), c.valid) << "byte by byte";
  }
}

}  // namespace
}  // namespace tw2::vcs
