/*
 * Checks the lowest layer of reading Gerber text: cutting it into words and blocks, parsing a
 * single word, and small helpers for text and lines. Most tests are tables of input and expected
 * result, and the limits are tried at the last allowed size and one past it. A command that is too
 * large has to come out as one oversized entry, after which reading goes on with the next command.
 */
#include "tw2/file_metadata/extractors/gerber/command_reader.hpp"

#include <gtest/gtest.h>

namespace tw2::file_metadata::gerber {
namespace {

using Kind = GerberCommand::Kind;

// Reads until next() gives nothing. A word without its star or a block without its closing %
// therefore adds no entry.
std::vector<GerberCommand> read_all(std::string_view text) {
  GerberCommandReader reader(text);
  std::vector<GerberCommand> out;
  while (auto c = reader.next()) out.push_back(std::move(*c));
  return out;
}

TEST(GerberCommandReaderTest, SplitsWordsAndBlocks) {
  // Spaces are dropped from ordinary words but kept in G04 comments, attributes and macro
  // comments. A % also ends a word that lacks its star, and a byte that is not valid UTF-8 becomes
  // the replacement character.
  struct Case {
    std::string input;
    std::vector<std::vector<std::string>> want;  // word: {text}; extended: {"%", words...}
  } cases[] = {
      {"G04 a comment with  spaces *", {{"G04 a comment with  spaces"}}},
      {"X1 00Y2 00D01*", {{"X100Y200D01"}}},
      {"%FS LAX26Y26*%", {{"%", "FSLAX26Y26"}}},
      {"%TF.FileFunction, Copper ,L1*%", {{"%", "TF.FileFunction, Copper ,L1"}}},
      {"%AMBOX*0 a comment*21,1, $1 ,$2,0,0,0*%", {{"%", "AMBOX", "0 a comment", "21,1,$1,$2,0,0,0"}}},
      {"%%", {}},
      {"%FSLAX26Y26*", {}},
      {"G01X100Y200D01", {}},
      {"X1*%MOMM*%", {{"X1"}, {"%", "MOMM"}}},
      {"X1%MOMM*%", {{"X1"}, {"%", "MOMM"}}},
      {"X1\r\nY2*X3*", {{"X1Y2"}, {"X3"}}},  // a block across lines, then one read in place
      {" \tX1*G04 c*%ADD10C,1*ADD11C,2*%", {{"X1"}, {"G04 c"}, {"%", "ADD10C,1", "ADD11C,2"}}},
      {"\xFF" "X1*", {{"\xEF\xBF\xBD" "X1"}}},
      {"\xC2\xA0X1\xE3\x80\x80*", {{"X1"}}},  // no-break space and ideographic space are white space
  };
  for (const auto& c : cases) {
    auto got = read_all(c.input);
    ASSERT_EQ(got.size(), c.want.size()) << c.input;
    for (std::size_t k = 0; k < got.size(); ++k) {
      // The leading "%" is only a marker in the table, so it is skipped when the words are
      // compared.
      if (c.want[k][0] == "%") {
        EXPECT_EQ(got[k].kind, Kind::extended) << c.input;
        EXPECT_EQ(got[k].words, std::vector<std::string>(c.want[k].begin() + 1, c.want[k].end())) << c.input;
      } else {
        EXPECT_EQ(got[k].kind, Kind::word) << c.input;
        EXPECT_EQ(got[k].text, c.want[k][0]) << c.input;
      }
    }
  }
}

TEST(GerberCommandReaderTest, CountsLinesOnceForCrLf) {
  auto got = read_all("\r\n\n  X100*%MOMM*%\r\rG01*\n%\nFSLAX26Y26*%");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].line, 3u);
  EXPECT_EQ(got[1].line, 3u);
  EXPECT_EQ(got[2].line, 5u);
  EXPECT_EQ(got[3].line, 6u);  // the line of the opening %
}

TEST(GerberCommandReaderTest, OversizedWordsAndBlocks) {
  std::string big = "\n" + std::string(kMaxWordBytes + 1, '1') + "*X1*";
  auto got = read_all(big);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, Kind::oversized);
  EXPECT_EQ(got[0].line, 2u);
  EXPECT_EQ(got[1].text, "X1");

  std::string exact = std::string(kMaxWordBytes, '1') + "*";
  EXPECT_EQ(read_all(exact).at(0).kind, Kind::word);

  std::string many = "%";
  for (std::size_t k = 0; k < kMaxBlockWords; ++k) many += "A*";
  EXPECT_EQ(read_all(many + "%").at(0).words.size(), kMaxBlockWords);
  // One word too many turns the whole block into a single oversized entry, and X1 after the
  // closing % is still read.
  auto over = read_all(many + "A*%X1*");
  ASSERT_EQ(over.size(), 2u);
  EXPECT_EQ(over[0].kind, Kind::oversized);
  EXPECT_EQ(over[1].text, "X1");
}

TEST(GerberWordGrammarTest, Table) {
  using O = ParsedWord::Outcome;
  auto cmd = [](std::string_view t) { return parse_word_command(t); };
  // Coordinates stay text here, while the G and D codes are already numbers.
  WordCommand want{{1}, 1, std::nullopt, "100", "200", std::nullopt, std::nullopt};
  EXPECT_EQ(cmd("G01X100Y200D01").command, want);
  EXPECT_EQ(cmd("g01x100y200d01").command, want);
  // G may appear several times and keeps its order; a second D, X or M makes the word invalid, as
  // the list of bad words shows.
  EXPECT_EQ(cmd("G01G03X5D01").command.g, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(cmd("").outcome, O::command);
  EXPECT_EQ(cmd("G04 a comment with  spaces").outcome, O::comment);
  // The code is compared as a number, so 004 is 4 and the rest is comment text. In the bad list
  // G4294967296 is 2^32, one more than 32 bits can hold.
  EXPECT_EQ(cmd("G004junk").outcome, O::comment);
  for (const char* bad : {"D01D02", "X1X2", "G+1", "G", "Q1", "X", "G4294967296", "1X", "M1M2", "D-1"})
    EXPECT_EQ(cmd(bad).outcome, O::not_a_command) << bad;
  EXPECT_EQ(cmd("M02").command.m, 2u);
}

TEST(GerberTextHelpersTest, Table) {
  EXPECT_EQ(two_letter_code("fs").value(), (std::array<char, 2>{'F', 'S'}));
  EXPECT_FALSE(two_letter_code("F").has_value());
  EXPECT_FALSE(two_letter_code("F1").has_value());
  EXPECT_EQ(quote_command(std::string(40, 'a')), std::string(40, 'a'));
  EXPECT_EQ(quote_command(std::string(41, 'a')), std::string(40, 'a') + "\xE2\x80\xA6");
  std::string accents;
  for (int k = 0; k < 41; ++k) accents += "\xC3\xA9";  // counts characters, not bytes
  // Forty characters of two bytes each make the 80 bytes that are kept before the ellipsis.
  EXPECT_EQ(quote_command(accents), accents.substr(0, 80) + "\xE2\x80\xA6");
  auto pairs = split_letter_values("x2Y1I5.0J-1");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->size(), 4u);
  EXPECT_EQ((*pairs)[0], std::make_pair('X', std::string("2")));
  // A repeated letter, a letter without a value and a stray comma are each refused, while empty
  // text is a valid list with no pairs.
  EXPECT_FALSE(split_letter_values("X2X3"));
  EXPECT_FALSE(split_letter_values("XY1"));
  EXPECT_FALSE(split_letter_values("X1,"));
  EXPECT_TRUE(split_letter_values("")->empty());
  std::vector<std::uint8_t> bin(5000, 'a');
  EXPECT_TRUE(looks_like_text(bin));
  // Only the first 4096 bytes are looked at: a NUL at index 4096 goes unnoticed, one at 4095 makes
  // the data binary.
  bin[4096] = 0;
  EXPECT_TRUE(looks_like_text(bin));
  bin[4095] = 0;
  EXPECT_FALSE(looks_like_text(bin));
}

TEST(GerberTextHelpersTest, NonEmptyLinesAreNumberedByLineFeed) {
  TextLines lines(" M48 \r\n\n\t\nT1C0.5\rX1Y2 \r\r\n \xE3\x80\x80 \nM30");
  std::vector<std::pair<std::uint32_t, std::string>> got;
  while (auto line = next_nonempty_line(lines)) got.emplace_back(line->number, std::string(line->text));
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::string>>{{1, "M48"}, {4, "T1C0.5"}, {4, "X1Y2"}, {6, "M30"}}));
  EXPECT_FALSE(next_nonempty_line(lines));
  TextLines blank(" \r\n");
  EXPECT_FALSE(next_nonempty_line(blank));
}

}  // namespace
}  // namespace tw2::file_metadata::gerber
