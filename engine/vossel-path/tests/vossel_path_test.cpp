/*
 * These tests cover the path value, which shares one pair of strings, a display spelling and its
 * folded key, and selects a range in each. Taking a parent or the next component only moves the
 * ranges, so copies are cheap and the pair must not change while shared. A buffer is the mutable
 * form, and every change to it has to keep both strings in step. The fold itself comes first,
 * because it can change byte lengths and the ranges must then be tracked separately.
 */
#include "vossel/path/vossel_path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "vossel/path/case_fold.hpp"

namespace vossel::path::test {
namespace {

// Bytes that are not valid UTF-8 pass through the fold unchanged. Some literals are split, as in
// "a\xFF" "B", because a hex escape would otherwise take the following letter as another digit.
TEST(CaseFold, AsciiAndUnicode) {
  struct Case {
    std::string_view text;
    std::string_view key;
  };
  const Case cases[] = {
      {"Docs/ReadMe.TXT", "docs/readme.txt"},
      {"\xC3\x84/B", "\xC3\xA4/b"},                               // capital A-umlaut
      {"X\xC3\x84Y", "x\xC3\xA4y"},                               // ASCII letters fold on the Unicode road too
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                   // capital sigma at a word's end: final form
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},                   // inside a word: ordinary small sigma
      // Word ends follow Unicode's case-ignorable set: '.' and ':' are inside a
      // word, a '-' or a symbol ends it.
      {"\xCE\x9F\xCE\xA3.TXT", "\xCE\xBF\xCF\x83.txt"},
      {"\xCE\x9F\xCE\xA3:b", "\xCE\xBF\xCF\x83:b"},
      {"a.\xCE\xA3", "a.\xCF\x82"},
      {"\xCE\x9F\xCE\xA3-b", "\xCE\xBF\xCF\x82-b"},
      {"\xCE\x9F\xCE\xA3\xE2\x82\xAC" "b", "\xCE\xBF\xCF\x82\xE2\x82\xAC" "b"},  // a euro sign between
      {"\xC4\xB0x", "i\xCC\x87x"},                                // capital I with dot: two characters
      {"a\xFF" "B", "a\xFF" "b"},                                 // a stray byte stays
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(case_fold_text(c.text), c.key) << c.text;
}

// An empty segment adds nothing, not even a slash. One call may push several components at once,
// and popping still removes them one by one.
TEST(VosselPathBuf, PushSegmentAddsOneSeparator) {
  VosselPathBuf buf = new_vossel_path_buf(16);
  EXPECT_GE(buf.display.capacity(), 16u);
  vossel_path_push_segment(buf, "");
  EXPECT_EQ(buf.display, "");
  vossel_path_push_segment(buf, "Dir");
  vossel_path_push_segment(buf, "");
  vossel_path_push_segment_string(buf, "Sub/File.C");
  EXPECT_EQ(buf.display, "Dir/Sub/File.C");
  EXPECT_EQ(buf.key, "dir/sub/file.c");
  // The slash is added to both strings by hand to set up a buffer that already ends in one.
  buf.display.push_back('/');
  buf.key.push_back('/');
  vossel_path_push_segment(buf, "X");
  EXPECT_EQ(buf.display, "Dir/Sub/File.C/X") << "no second '/' after a trailing one";
  vossel_path_pop_last_component_both(buf);
  EXPECT_EQ(buf.display, "Dir/Sub/File.C");
  EXPECT_EQ(buf.key, "dir/sub/file.c");
  vossel_path_pop_last_component_both(buf);
  vossel_path_pop_last_component_both(buf);
  EXPECT_EQ(buf.display, "Dir");
  // With no slash left, a pop clears the whole text, and another pop on the empty buffer does
  // nothing.
  vossel_path_pop_last_component_both(buf);
  EXPECT_EQ(buf.display, "");
  EXPECT_EQ(buf.key, "");
  vossel_path_pop_last_component_both(buf);
  EXPECT_EQ(buf.display, "");
}

// The root is one shared pair, so making it again yields the same pointer. A default-constructed
// value also reads as empty.
TEST(VosselPath, EmptyValueSharesOnePair) {
  const VosselPath a = empty_vossel_path_value();
  const VosselPath b = empty_vossel_path_value();
  EXPECT_TRUE(a.is_root());
  EXPECT_EQ(a.pair.get(), b.pair.get());
  EXPECT_EQ(path_ref_as_str(a), "");
  EXPECT_EQ(path_entry_as_str(VosselPath{}), "");
}

// The root adds no leading slash, and an empty name gives the folder itself with no trailing one.
TEST(VosselPath, JoinChild) {
  const VosselPath root = empty_vossel_path_value();
  VosselPathBuf b = vossel_path_join_child(root, "Name");
  EXPECT_EQ(b.display, "Name");
  EXPECT_EQ(b.key, "name");
  const VosselPath dir = vossel_path_value_from_str("Dir");
  b = vossel_path_join_child(dir, "\xC3\x84" "B");
  EXPECT_EQ(b.display, "Dir/\xC3\x84" "B");
  EXPECT_EQ(b.key, "dir/\xC3\xA4" "b");
  b = vossel_path_join_child(dir, "");
  EXPECT_EQ(b.display, "Dir");
  EXPECT_EQ(b.key, "dir");
}

// The parent is a narrower range over the same pair, not a new string. Cutting at the root leaves
// the root, so a loop that climbs can cut once too often without harm.
TEST(VosselPath, ParentSharesThePair) {
  const VosselPath p = vossel_path_value_from_str("A/B/c");
  VosselPath parent = vossel_path_value_parent(p);
  EXPECT_EQ(path_ref_as_str(parent), "A/B");
  EXPECT_EQ(path_entry_as_str(parent), "a/b");
  EXPECT_EQ(parent.pair.get(), p.pair.get());
  vossel_path_cut_to_parent(parent);
  EXPECT_EQ(path_ref_as_str(parent), "A");
  vossel_path_cut_to_parent(parent);
  EXPECT_TRUE(parent.is_root());
  vossel_path_cut_to_parent(parent);
  EXPECT_TRUE(parent.is_root());
  EXPECT_TRUE(vossel_path_value_parent(empty_vossel_path_value()).is_root());
}

TEST(VosselPath, ParentCutsEachRangeAtItsOwnSlash) {
  // The fold changes byte lengths: the capital dotted I takes 2 bytes, its fold 3.
  const VosselPath p = vossel_path_value_from_str("\xC4\xB0x/\xC4\xB0y/z");
  EXPECT_EQ(path_entry_as_str(p), "i\xCC\x87x/i\xCC\x87y/z");
  // The last slash is at byte 7 of the display text but at byte 9 of the key. Using 7 for both
  // would cut the key inside the combining dot of the second name.
  const VosselPath parent = vossel_path_value_parent(p);
  EXPECT_EQ(path_ref_as_str(parent), "\xC4\xB0x/\xC4\xB0y");
  EXPECT_EQ(path_entry_as_str(parent), "i\xCC\x87x/i\xCC\x87y");
}

// The first slash is at byte 2 in the display text and at byte 3 in the key, so each range moves
// by its own amount. Taking the last component leaves the root, which is how a walk knows it is
// done.
TEST(VosselPath, NextComponentAdvancesBothRanges) {
  VosselPath p = vossel_path_value_from_str("\xC4\xB0/b");
  EXPECT_EQ(vossel_path_next_component(p), "\xC4\xB0");
  EXPECT_EQ(path_ref_as_str(p), "b");
  EXPECT_EQ(path_entry_as_str(p), "b");
  EXPECT_EQ(vossel_path_next_component(p), "b");
  EXPECT_TRUE(p.is_root());
  EXPECT_EQ(path_entry_as_str(p), "");
}

// A byte such as 0x80 normally continues a character, so a check for character boundaries must
// still accept it at the start of a name.
TEST(VosselPath, ComponentsThatAreNotUtf8AreWalkedAndCut) {
  // Stray bytes are names too: a range may start at one right after a '/'.
  struct Case {
    const char* path;
    const char* first;
    const char* rest_key;
    const char* rest_parent;
  } cases[] = {
      {"a/\x80" "b", "a", "\x80" "b", ""},
      {"\xFF/\xBF\xBF/C", "\xFF", "\xbf\xbf/c", "\xBF\xBF"},
      {"\xC3\x84/\xA4x", "\xC3\x84", "\xa4x", ""},
  };
  for (const auto& c : cases) {
    VosselPath p = vossel_path_value_from_str(c.path);
    EXPECT_EQ(vossel_path_next_component(p), c.first) << c.path;
    EXPECT_EQ(path_entry_as_str(p), c.rest_key) << c.path;
    // The parent is taken from what remains after the first component, so it never includes that
    // component: "\xBF\xBF/C" gives "\xBF\xBF", and a single name gives the root.
    EXPECT_EQ(path_ref_as_str(vossel_path_value_parent(p)), c.rest_parent) << c.path;
  }
}

// The text is longer than the space common string types keep inside the object. A short one would
// be stored there and change address even when moved, and the pointer comparison would fail.
TEST(VosselPath, IntoBufMovesWhenSoleOwner) {
  VosselPath p = vossel_path_value_from_str("Some/Long/Path/Name/Beyond/Small/Strings");
  // The address has to be read before the move, since the value gives up its string in the
  // conversion.
  const char* data = p.pair->display.data();
  VosselPathBuf buf = vossel_path_into_buf(std::move(p));
  EXPECT_EQ(buf.display, "Some/Long/Path/Name/Beyond/Small/Strings");
  EXPECT_EQ(buf.display.data(), data) << "the string itself was moved, not copied";
}

TEST(VosselPath, IntoBufCopiesWhenShared) {
  const VosselPath keep = vossel_path_value_from_str("Shared/Path/Text/That/Is/Long/Enough");
  // Passing the const value makes a second owner of the pair, so the conversion has to copy.
  // Otherwise the append below would change the text that the kept value still shows.
  VosselPathBuf buf = vossel_path_into_buf(keep);
  buf.display += "/more";
  EXPECT_EQ(path_ref_as_str(keep), "Shared/Path/Text/That/Is/Long/Enough");
  EXPECT_EQ(path_entry_as_str(keep), "shared/path/text/that/is/long/enough");
  // A narrowed range is copied even by its sole owner.
  VosselPath narrow = vossel_path_value_parent(vossel_path_value_from_str("a/B"));
  buf = vossel_path_into_buf(std::move(narrow));
  EXPECT_EQ(buf.display, "a");
  EXPECT_EQ(buf.key, "a");
}

// Copying and dropping values changes the shared reference count from eight threads at once. A
// lost update would leave the final count different from 1 or free the pair while it is in use.
TEST(VosselPath, SharedAcrossThreads) {
  const VosselPath p = vossel_path_value_from_str("Dir/File");
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        VosselPath copy = p;
        ok[t] += path_entry_as_str(vossel_path_value_parent(copy)) == "dir" ? 1 : 0;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 1000);
  EXPECT_EQ(p.pair.use_count(), 1);
}

// Registered before the empty pair is first made, so it runs after the
// process's statics are destroyed, as engine threads still at work do.
void clone_empty_path_at_exit() {
  const VosselPath empty = empty_vossel_path_value();
  // The process-wide reference and this clone.
  std::_Exit(path_ref_as_str(empty).empty() && empty.pair.use_count() == 2 ? 0 : 3);
}

TEST(VosselPathDeathTest, TheEmptyPathOutlivesStaticDestruction) {
  // This style runs the test program afresh for the child, so no earlier test has made the empty
  // pair there. Exit handlers and static destructors run in reverse order of registration, and the
  // check depends on the handler being registered first.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(clone_empty_path_at_exit);
        if (!empty_vossel_path_value().is_root()) std::_Exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A range that does not fit its string must stop the process instead of returning a wrong view.
// Both ends are broken in turn.
TEST(VosselPathDeathTest, BrokenRangesEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VosselPath past_end = vossel_path_value_from_str("abc");
  // The text has 3 bytes, so an end of 9 lies beyond it.
  past_end.display_end = 9;
  EXPECT_DEATH(path_ref_as_str(past_end), "not a character range");
  VosselPath mid_char = vossel_path_value_from_str("\xc3\xa9t");
  // The first character takes 2 bytes in the key, so a start of 1 falls on its second byte.
  mid_char.key_start = 1;
  EXPECT_DEATH(path_entry_as_str(mid_char), "not a character range");
}

}  // namespace
}  // namespace vossel::path::test
