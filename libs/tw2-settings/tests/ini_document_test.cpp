/*
 * Pins down the text rules of IniDocument without touching a file: parse splits text into lines
 * with their endings, get and set work on the first block of a section, remove drops a key there,
 * and to_text joins the lines again. Most tests are tables of input and expected output. The
 * expected texts are whole documents, so a change to a line that should have stayed alone also
 * fails.
 */
#include "tw2/settings/ini_document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw2::settings {
namespace {

// A refused set is recorded as a failure but does not stop the test, so the caller still compares
// the text and shows what the document holds.
IniDocument edited(std::string_view text, std::string_view section, std::string_view key,
                   std::string_view value) {
  IniDocument doc = IniDocument::parse(text);
  EXPECT_TRUE(doc.set(section, key, value).has_value());
  return doc;
}

TEST(IniDocumentParse, KeepsLinesAndEndings) {
  const IniDocument doc = IniDocument::parse("a\r\n\nb\r\nc\r");
  // A line ends only at "\n", and a "\r" right before it belongs to the ending. The last "\r" has
  // no "\n" after it, so it stays in the text as "c\r" with an empty ending.
  const std::vector<IniLine> expected = {{"a", "\r\n"}, {"", "\n"}, {"b", "\r\n"}, {"c\r", ""}};
  EXPECT_EQ(doc.lines(), expected);
  EXPECT_EQ(doc.newline(), "\r\n");
}

TEST(IniDocumentParse, DefaultNewlineFollowsTheFirstLine) {
  struct Case {
    const char* text;
    const char* newline;
  };
  // Later endings do not count: "a\nb\r\n" gives "\n" although its second line ends in "\r\n".
  // Text without a complete ending, such as "" or "a\r", falls back to "\n".
  const Case cases[] = {
      {"", "\n"}, {"\r\nx\r\n", "\r\n"}, {"\nx\r\n", "\n"}, {"a\nb\r\n", "\n"}, {"a\r", "\n"}, {"a\r\nb\n", "\r\n"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes line breaks and other control characters, so a failure names its case
    // on one readable line.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(IniDocument::parse(c.text).newline(), c.newline);
  }
}

TEST(IniDocumentRender, RoundTripsByteForByte) {
  // Every text that ends with a newline renders back exactly.
  const char* texts[] = {
      "",
      "\n",
      "# comment\n; other\n\n[git]\nkey = value ; note\n  odd line\n[custom]\nx=1\r\n",
      "[a]\r\nk=v\r\n\r\n[b]\nmixed\r\nendings\n",
      "  [ spaced ]  \n=novalue\n k\t=\tv\t# c\n",
      "\xEF\xBB\xBF[bom]\nk=\xC3\xA9t\xC3\xA9\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_EQ(IniDocument::parse(text).to_text(), text);
  }
  // An unterminated last line gains the default newline.
  EXPECT_EQ(IniDocument::parse("a\r\nb").to_text(), "a\r\nb\r\n");
  EXPECT_EQ(IniDocument::parse("x=1").to_text(), "x=1\n");
}

// A value of nullopt means the key must not be found, which differs from the empty string that "k
// =" gives.
struct GetCase {
  const char* text;
  const char* section;
  const char* key;
  std::optional<std::string> value;
};

TEST(IniDocumentGet, FindsValuesByTheLineRules) {
  // A ";" or "#" starts a comment only after a space or tab that follows some value: "a;b" stays
  // whole, "a ;b" gives "a", and ";x" stays because it opens the value. Section and key names
  // ignore the case of ASCII letters. The search ends with the first matching block, so a key in a
  // second [git] is not found.
  const GetCase cases[] = {
      {"[git]\nkey = value\n", "git", "key", "value"},
      {"[Git]\nKeep = 1\n", "git", "keep", "1"},
      {"[GIT]\nk=v\n", "git", "K", "v"},
      {"  [  git  ]  \n  k   =   v  \n", "git", "k", "v"},
      {"[git] ; comment\nk=v\n", "git", "k", std::nullopt},  // not a header
      {"[git]\nk = a;b\n", "git", "k", "a;b"},
      {"[git]\nk = a ;b\n", "git", "k", "a"},
      {"[git]\nk = a\t#b\n", "git", "k", "a"},
      {"[git]\nk = #ff0000\n", "git", "k", "#ff0000"},
      {"[git]\nk = ;x\n", "git", "k", ";x"},
      {"[git]\nk = old   ; why\n", "git", "k", "old"},
      {"[git]\nk =\n", "git", "k", ""},
      {"[git]\nk = a = b\n", "git", "k", "a = b"},
      {"[git]\nk = v\xC2\xA0\n", "git", "k", "v"},
      {"[git]\nk = v\r", "git", "k", "v"},
      {"[git]\n# k = v\n; k = v\nk\n= v\n", "git", "k", std::nullopt},
      {"k = early\n[git]\n", "git", "k", std::nullopt},
      {"[git]\n[other]\nk = v\n", "git", "k", std::nullopt},
      {"[git]\nx=1\n[other]\n[git]\nk = second\n", "git", "k", std::nullopt},
      {"[git]\nk = first\nk = second\n", "git", "k", "first"},
      {"[\xC3\x89]\nk=v\n", "\xC3\xA9", "k", std::nullopt},  // non-ASCII letters match exactly
      {"[]\nk=v\n", "", "k", "v"},
      {"[git]\n[k = v]\n", "git", "k", std::nullopt},
  };
  for (const GetCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    const IniDocument doc = IniDocument::parse(c.text);
    const auto got = doc.get(c.section, c.key);
    if (c.value) {
      // Must be an ASSERT, since the next line dereferences the optional. It ends the whole test,
      // so later cases do not run after such a failure.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.value);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

struct SetCase {
  const char* text;
  const char* section;
  const char* key;
  const char* value;
  const char* expected;
};

TEST(IniDocumentSet, EditsOnlyTheKeyLine) {
  // An added line takes the newline of the document, not that of its neighbour: in
  // "[git]\r\nother=1\n" the first line decides, so "k = v" ends in "\r\n" while "other=1" keeps
  // its "\n". A changed line keeps its own ending and is rewritten as "key = value", which leaves
  // a trailing space when the value is empty.
  const SetCase cases[] = {
      // New section after a last line without a newline.
      {"a=1", "git", "k", "v", "a=1\n\n[git]\nk = v\n"},
      // Empty document: no blank line first.
      {"", "git", "k", "v", "[git]\nk = v\n"},
      // CRLF document: every added line gets CRLF, other endings stay.
      {"[x]\r\ny=1\n", "git", "k", "v", "[x]\r\ny=1\n\r\n[git]\r\nk = v\r\n"},
      {"[git]\r\nother=1\n", "git", "k", "v", "[git]\r\nother=1\nk = v\r\n"},
      // The file's spelling of the key stays; spacing around "=" does not.
      {"[Git]\nKeep = 1\n", "git", "keep", "2", "[Git]\nKeep = 2\n"},
      {"[git]\n  k\t=x\r\n", "git", "k", "y", "[git]\nk = y\r\n"},
      // The inline comment and its spaces stay.
      {"[git]\nk = old   ; why\n", "git", "k", "new", "[git]\nk = new   ; why\n"},
      // New key after the last non-blank line; blank lines stay before the next header.
      {"[git]\na=1\n# note\n\n\n[ui]\nb=2\n", "git", "k", "v", "[git]\na=1\n# note\nk = v\n\n\n[ui]\nb=2\n"},
      {"[git]\n\n[ui]\n", "git", "k", "v", "[git]\nk = v\n\n[ui]\n"},
      // A key before the first header is left alone.
      {"k = early\n[git]\n", "git", "k", "v", "k = early\n[git]\nk = v\n"},
      {"k = early\n", "git", "k", "v", "k = early\n\n[git]\nk = v\n"},
      // Only the first block of a section is searched.
      {"[git]\na=1\n[ui]\n[git]\nk=old\n", "git", "k", "v", "[git]\na=1\nk = v\n[ui]\n[git]\nk=old\n"},
      // First duplicate changes.
      {"[git]\nk=1\nk=2\n", "git", "k", "3", "[git]\nk = 3\nk=2\n"},
      // Values are verbatim.
      {"[git]\n", "git", "k", "a ;b", "[git]\nk = a ;b\n"},
      {"[git]\nk=x\n", "git", "k", "", "[git]\nk = \n"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(edited(c.text, c.section, c.key, c.value).to_text(), c.expected);
  }
}

// set stores such a value as given and reports success, while get applies the comment rule to the
// line. Callers that need the value back unchanged have to check for this themselves before they
// call set.
TEST(IniDocumentSet, ValueWithSpaceSemicolonReadsBackCut) {
  IniDocument doc;
  ASSERT_TRUE(doc.set("git", "k", "a ;b").has_value());
  EXPECT_EQ(doc.get("git", "k"), "a");
  ASSERT_TRUE(doc.set("git", "k", "a #b").has_value());
  EXPECT_EQ(doc.get("git", "k"), "a");
}

TEST(IniDocumentSet, RefusesLineBreaksAndLeavesTheDocument) {
  const std::string text = "[git]\nk = old\n";
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // Values are written verbatim, so the first one would otherwise add an [app] section with a key
  // of its own. Section and key are held to the same rule as the value. A key of nothing but
  // spaces is refused with the same error kind, though it has no line break.
  const Case cases[] = {
      {"git", "k", "new\n[app]\ntelemetry = false"}, {"git", "k", "a\rb"}, {"git", "k", "\n"},
      {"git\n", "k", "v"},                           {"git", "k\r\n", "v"}, {"git", "  ", "v"},
  };
  for (const Case& c : cases) {
    IniDocument doc = IniDocument::parse(text);
    const auto r = doc.set(c.section, c.key, c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SettingsError::Kind::InvalidValue);
    // The refusal must come before the first change, so a caller can go on using the document
    // after an error.
    EXPECT_EQ(doc.to_text(), text);
  }
  IniDocument doc = IniDocument::parse(text);
  EXPECT_EQ(doc.set("git", "k", "x\ny").error().message(),
            "settings value for git.k contains a line break; nothing was saved");
}

TEST(IniDocumentRemove, RemovesEveryDuplicateOfTheFirstBlock) {
  // Names match without regard to case, so "K = 2" goes along with k=1 and k=3, while the comment
  // between them stays. The k=5 in the second [git] block survives, and get still finds nothing
  // because it does not look past the first block.
  IniDocument doc = IniDocument::parse("[git]\nk=1\n# keep\nK = 2\nk=3\nz=9\n[ui]\nk=4\n[git]\nk=5\n");
  doc.remove("git", "k");
  EXPECT_EQ(doc.to_text(), "[git]\n# keep\nz=9\n[ui]\nk=4\n[git]\nk=5\n");
  EXPECT_FALSE(doc.get("git", "k").has_value());

  IniDocument only = IniDocument::parse("[app]\ntelemetry = true\n");
  // Removing the last key leaves the header standing. A missing key or section is no error and
  // changes nothing.
  only.remove("app", "telemetry");
  EXPECT_EQ(only.to_text(), "[app]\n");
  only.remove("app", "missing");
  only.remove("nosection", "x");
  EXPECT_EQ(only.to_text(), "[app]\n");
}

}  // namespace
}  // namespace tw2::settings
