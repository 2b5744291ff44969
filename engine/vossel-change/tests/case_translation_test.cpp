/*
 * Checks how paths are respelled when the two sides of a merge renamed folders by case alone, and
 * how changes are found through such respelled paths. The tests build short lists of moves, turn
 * the two lists into one translation context, and ask that context about single paths. Translation
 * is tried first, then lookup in a sorted change list, which depends on it, and last the conflict
 * check, under which translation must yield nothing. Most expectations sit in tables, so a new
 * rule is usually one more row.
 */
#include "vossel/change/case_translation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "change_builder.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/change_records.hpp"

namespace vossel::change::case_translation_test {
namespace {

using namespace vossel::state;
using Direction = CaseDirection;

// Both ends of a built change get node 7, so they read as the same valid node and differ only in
// path and flags.
NodeChangeState at(const char* path, std::uint16_t flags) {
  NodeChangeState s;
  s.flags = flags;
  s.mapping.node = 7;
  s.mapping.path = PathValue::from_display(path);
  return s;
}
// A folder moved from `from` to `to`.
NodeChange folder_move(const char* from, const char* to) {
  // Flags of 0 mean a directory here; file_move differs only by the File flag, which is enough to
  // keep it out of the translation.
  return test::make_test_change(change_action::Move, at(from, 0), at(to, 0));
}
NodeChange file_move(const char* from, const char* to) {
  return test::make_test_change(change_action::Move, at(from, node_flags::File), at(to, node_flags::File));
}
NodeChange edit(const char* path) {
  return test::make_test_change(change_action::Keep, at(path, node_flags::File), at(path, node_flags::File));
}

PathValue p(const char* text) { return PathValue::from_display(text); }

// The translated display text, "-" for nothing; the key must not change.
std::string translated(const CaseTranslationContext& context, const char* text, Direction direction) {
  const PathValue path = p(text);
  auto out = translate_path_case(context, path, direction);
  if (!out) return "-";
  EXPECT_EQ(path::path_entry_as_str(*out), path::path_entry_as_str(path)) << text;
  return std::string(path::path_ref_as_str(*out));
}

TEST(CaseTranslationTest, TranslatesFolderComponentsTowardASide) {
  const ChangeList first = {folder_move("Assets", "assets"), file_move("Readme", "readme"),
                            folder_move("x/Deep", "x/deep")};
  const ChangeList second = {folder_move("Docs", "docs")};
  const ChangeList none;
  const CaseTranslationContext context = make_case_translation_context(first, second);
  const CaseTranslationContext empty = make_case_translation_context(none, none);
  // With no case moves the optional stays empty, so code that reaches into case_moves has to check
  // it first.
  ASSERT_FALSE(empty.case_moves);

  struct Case {
    const CaseTranslationContext& context;
    const char* path;
    // Toward a side means the new form for that side's own moves and the old form for the other
    // side's. With Assets moved to assets by the first side, TowardFirst gives assets and
    // TowardSecond gives Assets.
    Direction direction;
    const char* expected;
  };
  const Case cases[] = {
      {empty, "Assets/Tex/a.png", Direction::TowardFirst, "-"},
      {context, "Assets/Tex/a.png", Direction::TowardFirst, "assets/Tex/a.png"},
      {context, "Assets/Tex/a.png", Direction::TowardSecond, "-"},  // already the first side's old form
      {context, "assets/Tex/a.png", Direction::TowardSecond, "Assets/Tex/a.png"},
      {context, "Assets/Tex/a.png", Direction::Check, "assets/Tex/a.png"},
      {context, "docs/x", Direction::TowardFirst, "Docs/x"},  // the form before the second side's move
      {context, "DOCS/x", Direction::TowardSecond, "docs/x"},
      {context, "X/DEEP/f", Direction::TowardFirst, "X/deep/f"},  // only the moved component changes
      {context, "readme/x", Direction::TowardFirst, "-"},         // a file move is no folder move
      {context, "Assets", Direction::TowardFirst, "-"},           // the last component is never rewritten
      {context, "x/Deep", Direction::TowardFirst, "-"},
      {context, "plain", Direction::Check, "-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translated(c.context, c.path, c.direction), c.expected)
        << c.path << " direction " << static_cast<int>(c.direction);
  }
}

TEST(CaseTranslationTest, SettledMovesComeFirstAndManyComponentsTranslate) {
  // Each deeper move is written below parents that already have their new spelling, so a/B follows
  // A to a. A path with old spellings at several levels must still match every one of them.
  const ChangeList first = {folder_move("A", "a"),           folder_move("a/B", "a/b"), folder_move("a/b/C", "a/b/c"),
                            folder_move("a/b/c/D", "a/b/c/d"), folder_move("a/b/c/d/E", "a/b/c/d/e")};
  const ChangeList second;
  // The third argument holds the settled moves. This one turns a back into A, the reverse of the
  // first side's own move, so the results show which of the two is used.
  const CaseTranslationContext context = make_case_translation_context(first, second, {folder_move("a", "A")});
  // Five replacements (one more than fit inline); the settled move wins for
  // the first component whatever the direction.
  EXPECT_EQ(translated(context, "a/B/C/D/E/f", Direction::TowardFirst), "A/b/c/d/e/f");
  // B, C, D and E already have the form from before the first side's moves, so only the settled
  // move changes anything: a becomes A.
  EXPECT_EQ(translated(context, "a/B/C/D/E/f", Direction::TowardSecond), "A/B/C/D/E/f");
  // The query is respelled to A/b/c/d/e/f before the search, which is the path of the only change
  // in the list, hence position 0.
  EXPECT_EQ(find_change_by_translated_path(context, {edit("A/b/c/d/e/f")}, p("a/B/C/D/E/f"), Direction::TowardFirst),
            std::optional<std::size_t>(0));
}

TEST(CaseTranslationTest, FindsChangesByTranslatedPath) {
  const ChangeList first = {folder_move("Assets", "assets"), folder_move("Foo", "foo")};
  const ChangeList second = {folder_move("Foo", "FOO")};
  const ChangeList none;
  const CaseTranslationContext context = make_case_translation_context(first, second);
  const CaseTranslationContext empty = make_case_translation_context(none, none);

  // The entries a, a.png and a.pngx are prefixes of one another, so a lookup that accepted a
  // partial match would return the wrong position.
  ChangeList changes = {edit("Assets/b"), edit("Assets/z"), edit("assets/Tex/a.png"), edit("assets/Tex/a.pngx"),
                        edit("assets/Tex/a"), edit("plain")};
  sort_change_records(changes);  // by current display text
  // Expected positions are looked up after the sort by exact path, so the table does not depend on
  // the order in which the changes are written above.
  auto position_of = [&](const char* display) {
    return static_cast<std::size_t>(find_change_by_path(changes, display).position);
  };

  struct Case {
    const CaseTranslationContext& context;
    const char* path;
    Direction direction;
    // No value means no change was found. Spelling counts when nothing is translated: the empty
    // context finds Assets/b but not assets/b.
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {empty, "Assets/b", Direction::TowardFirst, position_of("Assets/b")},  // like find_change_by_path
      {empty, "assets/b", Direction::TowardFirst, std::nullopt},
      {context, "Assets/Tex/a.png", Direction::TowardFirst, position_of("assets/Tex/a.png")},
      {context, "Assets/Tex/a", Direction::TowardFirst, position_of("assets/Tex/a")},  // a prefix of others
      {context, "Assets/Tex/b", Direction::TowardFirst, std::nullopt},
      {context, "Assets/b", Direction::TowardSecond, position_of("Assets/b")},  // nothing to translate
      {context, "plain", Direction::Check, position_of("plain")},
      {context, "Foo/x", Direction::Check, std::nullopt},  // conflict
  };
  for (const auto& c : cases) EXPECT_EQ(find_change_by_translated_path(c.context, changes, p(c.path), c.direction), c.expected) << c.path;
}

TEST(CaseTranslationTest, ConflictingCaseMoves) {
  struct Case {
    const char* what;
    ChangeList first, second;
    // Marking a move as used makes it conflict even where both sides chose the same new form, or
    // where only the second side moved the folder.
    int used;  // 0 none, 1 the first side's move, 2 the second side's
    const char* path;
    bool conflict;
  };
  // Folders match whatever the case of the query, so A/foo/x meets the moves of a/Foo. The whole
  // parent path has to match too: a/Foo/x is untouched by a move of the top-level Foo.
  const Case cases[] = {
      {"different new forms", {folder_move("Foo", "foo")}, {folder_move("Foo", "FOO")}, 0, "Foo/x", true},
      {"the same new form", {folder_move("Foo", "foo")}, {folder_move("Foo", "foo")}, 0, "Foo/x", false},
      {"the same form, first used", {folder_move("Foo", "foo")}, {folder_move("Foo", "foo")}, 1, "Foo/x", true},
      {"the same form, second used", {folder_move("Foo", "foo")}, {folder_move("Foo", "foo")}, 2, "Foo/x", true},
      {"only the second moved, used", {}, {folder_move("Foo", "foo")}, 2, "FOO/x", true},
      {"only the first moved", {folder_move("Foo", "foo")}, {}, 0, "a/Foo/x", false},
      {"deeper component", {folder_move("a/Foo", "a/foo")}, {folder_move("a/Foo", "a/FOO")}, 0, "A/foo/x", true},
      {"no folder component", {folder_move("Foo", "foo")}, {folder_move("Foo", "FOO")}, 0, "Foo", false},
      {"no case moves", {}, {}, 0, "Foo/x", false},
  };
  for (const auto& c : cases) {
    CaseTranslationContext context = make_case_translation_context(c.first, c.second);
    // Index 0 is the single move in that side's list. A row that sets used needs a move on that
    // side, since case_moves is dereferenced here without a check.
    if (c.used == 1) mark_case_move_used(c.first, context.case_moves->first, 0);
    if (c.used == 2) mark_case_move_used(c.second, context.case_moves->second, 0);
    EXPECT_EQ(has_conflicting_case_move(context, p(c.path)), c.conflict) << c.what;
    // Tested in one direction only: a path without a conflict may also have no translation, as
    // with Foo alone, where no folder component is left to respell.
    if (c.conflict) {
      EXPECT_FALSE(translate_path_case(context, p(c.path), Direction::Check)) << c.what;
    }
  }
}

}  // namespace
}  // namespace vossel::change::case_translation_test
