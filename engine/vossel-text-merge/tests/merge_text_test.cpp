/*
 * Runs the three-way merge on small literal texts and checks three kinds of outcome. Clean merges
 * are compared with the whole expected text, conflicts by the order of the markers and of each
 * side's lines, and inputs with NUL bytes by being unclean. Most tests walk a table of cases, with
 * the case name in the trace so that a failure shows which inputs caused it.
 */
#include "vossel/text_merge/merge_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vossel::text_merge {
namespace {

// The conflict test reads neither `clean` nor `merged`; its rows only fill them in.
struct MergeCase {
  const char* name;
  std::string base;
  std::string mine;
  std::string theirs;
  bool clean;
  std::string merged;  // the whole merged text of a clean merge
};

TEST(MergeThreeTexts, CleanMergesTakeEachSidesChange) {
  // In the deletion case mine drops b, c and d while theirs adds f after e. The unchanged e keeps
  // the two changes apart, so both apply and give a, e, f. In the last case neither side ends in a
  // newline, and the merge must not add one.
  const MergeCase cases[] = {
      {"changes far apart", "a\nb\nc\nd\ne\nf\n", "A\nb\nc\nd\ne\nf\n", "a\nb\nc\nd\ne\nF\n", true,
       "A\nb\nc\nd\ne\nF\n"},
      {"identical sides", "one\ntwo\n", "one\n2\n", "one\n2\n", true, "one\n2\n"},
      {"only theirs changed", "x\ny\n", "x\ny\n", "x\nY\n", true, "x\nY\n"},
      {"mine deleted lines, theirs appended", "a\nb\nc\nd\ne\n", "a\ne\n", "a\nb\nc\nd\ne\nf\n", true, "a\ne\nf\n"},
      {"both deleted the same lines", "a\nb\nc\n", "a\nc\n", "a\nc\n", true, "a\nc\n"},
      {"all empty", "", "", "", true, ""},
      {"empty base, one side adds", "", "", "new\n", true, "new\n"},
      {"one side emptied the file", "a\nb\n", "", "a\nb\n", true, ""},
      {"CRLF lines are kept", "a\r\nb\r\nc\r\nd\r\ne\r\n", "A\r\nb\r\nc\r\nd\r\ne\r\n", "a\r\nb\r\nc\r\nd\r\nE\r\n",
       true, "A\r\nb\r\nc\r\nd\r\nE\r\n"},
      {"no final newline", "a\nb\nc\nd", "a\nb\nc\nD", "A\nb\nc\nd", true, "A\nb\nc\nD"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = merge_three_texts(c.base, c.mine, c.theirs, true);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->clean, c.clean);
    // An empty result must still be present as a text: "all empty" and "one side emptied the file"
    // both expect "", not none.
    ASSERT_TRUE(outcome->merged.has_value());
    EXPECT_EQ(*outcome->merged, c.merged);

    // Dropping the text must not change the verdict on the same inputs.
    auto bare = merge_three_texts(c.base, c.mine, c.theirs, false);
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->clean, c.clean);
    EXPECT_FALSE(bare->merged.has_value()) << "the merged text is only kept when asked for";
  }
}

TEST(MergeThreeTexts, ConflictsKeepBothSidesBetweenMarkers) {
  const MergeCase cases[] = {
      {"same line changed differently", "a\nb\nc\n", "a\nmine\nc\n", "a\ntheirs\nc\n", false, ""},
      {"both added different content", "", "left\n", "right\n", false, ""},
      {"one side deleted what the other changed", "a\nb\nc\n", "a\nc\n", "a\nB\nc\n", false, ""},
      {"CRLF conflict", "a\r\nb\r\n", "a\r\nmine\r\n", "a\r\ntheirs\r\n", false, ""},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = merge_three_texts(c.base, c.mine, c.theirs, true);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_FALSE(outcome->clean);
    ASSERT_TRUE(outcome->merged.has_value());
    const std::string& text = *outcome->merged;
    // No input contains these runs of characters, so a match can only come from the merge.
    const auto open = text.find("<<<<<<<");
    const auto middle = text.find("=======");
    const auto close = text.find(">>>>>>>");
    ASSERT_NE(open, std::string::npos) << text;
    ASSERT_NE(middle, std::string::npos) << text;
    ASSERT_NE(close, std::string::npos) << text;
    EXPECT_LT(open, middle);
    EXPECT_LT(middle, close);
    // Mine's lines sit before the separator, theirs' after it.
    for (const std::string& line : {std::string("mine"), std::string("left")}) {
      // A line is looked for only if this case's side has it. The deletion case has neither "mine"
      // nor "left", so there only the "B\n" of theirs is checked.
      if (c.mine.find(line) != std::string::npos) {
        EXPECT_LT(text.find(line), middle) << text;
      }
    }
    for (const std::string& line : {std::string("theirs"), std::string("right"), std::string("B\n")}) {
      if (c.theirs.find(line) != std::string::npos) {
        EXPECT_GT(text.find(line), middle) << text;
        EXPECT_LT(text.find(line), close) << text;
      }
    }
  }
}

// Theirs equals base, so as plain text this would merge cleanly to mine; the NUL byte alone makes
// it unclean. The lengths 4 and 9 are given because a plain literal would end at the NUL and leave
// just "a".
TEST(MergeThreeTexts, BinaryContentNeverMergesCleanly) {
  const std::string base("a\0b\n", 4);
  const std::string mine("a\0b\nmine\n", 9);
  auto outcome = merge_three_texts(base, mine, base, true);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_FALSE(outcome->clean);
}

// No text is not an empty text: a caller writing the result would empty the file.
TEST(MergeThreeTexts, BinarySidesThatDifferGiveNoMergedText) {
  // Eight bytes, counting the NUL after "th".
  const std::string binary("th\0eirs\n", 8);
  const struct {
    const char* name;
    std::string base, mine, theirs;
  } cases[] = {{"theirs binary", "base\n", "mine\n", binary},
               {"mine binary", "base\n", binary, "theirs\n"},
               {"base binary", binary, "mine\n", "theirs\n"}};
  // The binary content takes each of the three places in turn; one is enough to leave no text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = merge_three_texts(c.base, c.mine, c.theirs, true);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_FALSE(outcome->clean);
    // The text was asked for, so its absence comes from the merge itself. The message is evaluated
    // only on failure, when there is a text to dereference.
    EXPECT_FALSE(outcome->merged.has_value()) << *outcome->merged;
  }
}

}  // namespace
}  // namespace vossel::text_merge
