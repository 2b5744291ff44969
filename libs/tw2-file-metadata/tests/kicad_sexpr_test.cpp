/*
 * Checks the s-expression reader on short texts, comparing either the tree or the exact error with
 * its byte offset. The read helper passes a text to the parser, and the look-up functions are then
 * tried on the tree it returns. These functions skip a list's head when they count, and give
 * nothing for a missing or unsuitable value. A last test reads the installed demo projects to
 * cover real files.
 */
#include "tw2/file_metadata/extractors/kicad/sexpr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tw2::file_metadata::kicad {
namespace {

std::span<const std::uint8_t> sexpr_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::expected<SexprNode, std::string> read(std::string_view s) { return read_kicad_sexpr(sexpr_bytes(s)); }

TEST(SexprTest, RecognitionAndFailures) {
  struct Case {
    // A byte order mark and blank space may precede the root, and whatever follows its closing
    // parenthesis is ignored. A no-break space passes recognition but is no blank to the parser,
    // hence the different error. The offset 11 is that of the opening quote, not of the end of
    // input.
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {"", "not a KiCad file"},
      {"   \n", "not a KiCad file"},
      {"(kicad_sch)", ""},
      {"(KICAD_SCH)", "not a KiCad file"},
      {"(kicad_sc)", "not a KiCad file"},
      {"\xEF\xBB\xBF\n\n(kicad_pcb (a))", ""},
      {"\xC2\xA0(kicad_sch)", "expected '(' at byte 0"},
      {"(kicad_sch (a)) ) ) \"", ""},
      {"(kicad_sch (a)", "unexpected end of input inside a list"},
      {"(kicad_sch \"abc\\", "unterminated string starting at byte 11"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  std::string deep = "(kicad_sch";
  // The root is level 1 and the loop adds 255, which reaches the limit of 256 exactly. One more
  // parenthesis follows 10 + 255 bytes, so the error names byte 265.
  for (int k = 1; k < 256; ++k) deep += "(";
  EXPECT_TRUE(read(deep + std::string(256, ')')));
  EXPECT_EQ(read(deep + "(" + std::string(257, ')')).error(), "nesting deeper than 256 at byte 265");
}

TEST(SexprTest, StringsAndAtoms) {
  // Covers escapes at their edges: \x takes the hex digits that follow and without any is a plain
  // x, octal stops after three digits, and an unknown escape loses its backslash. Octal 377 is a
  // byte that is not valid UTF-8 and becomes the replacement character. A quote inside an atom
  // belongs to it, while a closing quote ends a string even with no space after it.
  auto r = read("(kicad_sch \"a\\x4g\" \"\\x\" \"\\1018\" \"\\377\" \"\\q\\\"\\\\\" a\"b \"s\"t \"\\n\\t\" \"\\\xC3\xA9\")");
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> want = {"kicad_sch", "a\x04g", "x", "A8", "\xEF\xBF\xBD", "q\"\\", "a\"b", "s", "t",
                                   "\n\t", "\xC3\xA9"};
  ASSERT_EQ(r->children.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(r->children[k].text, want[k]) << k;
  EXPECT_EQ(r->children[6].kind, SexprNode::Kind::atom);
}

TEST(SexprTest, LookUps) {
  auto r = read("(kicad_sch (at 1e3 -0.5 +2 inf nan 1,5 \"\" +-5 ++5 --5 -+5) (at 9) (\"s\" x) (paper \"A4\" (inner)))");
  ASSERT_TRUE(r);
  const SexprNode* at = find_child(*r, "at");
  ASSERT_NE(at, nullptr);
  // Index 0 is the first value after the head. Of the two "at" lists, find_child returns the
  // first.
  EXPECT_EQ(nth_number(*at, 0), 1000);
  EXPECT_EQ(nth_number(*at, 1), -0.5);
  EXPECT_EQ(nth_number(*at, 2), 2);
  // Unreadable are non-finite words, a decimal comma, an empty string and doubled signs; index 11
  // lies past the end of the list.
  for (std::size_t i : {3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u}) EXPECT_FALSE(nth_number(*at, i)) << i;
  const SexprNode& headless = r->children[3];
  EXPECT_FALSE(head_is(headless, "s"));
  // A quoted first item is no head, so counting starts at that item itself.
  EXPECT_EQ(nth_text(headless, 0), "s");
  const SexprNode* paper = find_child(*r, "paper");
  EXPECT_EQ(nth_text(*paper, 0), "A4");
  EXPECT_FALSE(nth_text(*paper, 1));  // a list
  EXPECT_EQ(find_child(*r, "missing"), nullptr);
  EXPECT_TRUE(head_is(*r, "kicad_sch"));
}

// Below the smallest double a number reads as zero, as the standard
// conversion gives it; only an overflow is left unread.
TEST(SexprTest, NumbersOutOfRange) {
  // The fourth exponent does not fit a 64-bit integer, yet must still read as zero. 1000e306 is
  // 1e309, above the largest double although its exponent alone looks in range, and the last value
  // is the smallest positive one.
  auto r = read("(kicad_sch (at 1e-400 -1e-400 0.0000000000000000000000000000001e-300 1E-99999999999999999999 "
                "1e400 -1e400 1000e306 4.9e-324))");
  ASSERT_TRUE(r) << r.error();
  const SexprNode& at = *find_child(*r, "at");
  for (std::size_t i : {0u, 1u, 2u, 3u}) EXPECT_EQ(nth_number(at, i), 0.0) << i;
  // The sign survives underflow. The fallback of 1 is positive, so an unread number fails here
  // too.
  EXPECT_TRUE(std::signbit(nth_number(at, 1).value_or(1)));
  for (std::size_t i : {4u, 5u, 6u}) EXPECT_FALSE(nth_number(at, i)) << i;
  EXPECT_GT(nth_number(at, 7), 0.0);
}

// Every schematic and board of the kicad-demos package reads, with the head
// its extension promises.
TEST(SexprTest, KicadDemosRead) {
  namespace fs = std::filesystem;
  const fs::path root = "/usr/share/kicad/demos";
  ASSERT_TRUE(fs::is_directory(root)) << "the kicad-demos package is missing: run scripts/bootstrap";
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto ext = e.path().extension();
    if (ext != ".kicad_sch" && ext != ".kicad_pcb") continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string content = ss.str();
    auto tree = read_kicad_sexpr(sexpr_bytes(content));
    ASSERT_TRUE(tree) << e.path() << ": " << tree.error();
    EXPECT_TRUE(head_is(*tree, ext == ".kicad_sch" ? "kicad_sch" : "kicad_pcb")) << e.path();
    ++files;
  }
  // Guards against a pass on a directory that holds hardly any matching files.
  EXPECT_GT(files, 40u);
}

}  // namespace
}  // namespace tw2::file_metadata::kicad
