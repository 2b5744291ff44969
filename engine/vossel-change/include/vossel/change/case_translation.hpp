#pragma once
// Letter-case translation of paths between the two sides of a three-way diff.
//
// Paths are identified by their folded key text, so one side may rename a
// folder to another letter case (Assets to assets) while every file below it
// keeps its key. To pair the two sides' changes, a path spelled in one side's
// case form must be found among the other side's changes, and a change
// carried over must be spelled the way the side it lands on spells it. A path
// is translated folder by folder through the case-only folder moves of both
// sides; the last component (the file itself) is never rewritten, and the key
// text never changes, only the display text.
//
// Nothing here fails: a conflict is a result, and a path that cannot be
// spelled in the other case form is reported as nothing. Lookups never build
// the translated text; only a translation that actually changes something
// allocates (one display text, one key copy, one shared pair).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vossel/change/path_order.hpp"

namespace vossel::change {

struct CaseMoves {
  CaseMoveIndex first;   // over the first change list
  CaseMoveIndex second;  // over the second change list
  ChangeList settled;    // sorted by current key; consulted before both indexes
};

// Built by the three-way diff and only read here, except for the used marks
// of the two indexes, which the pairing sets with `mark_case_move_used`.
struct CaseTranslationContext {
  const ChangeList* first = nullptr;
  const ChangeList* second = nullptr;
  std::optional<CaseMoves> case_moves;  // none when all three lists are empty
};

// Indexes the case-only folder moves of both lists and sorts `settled` by
// current key; the case moves stay absent when there are none at all. The
// lists must outlive the context.
CaseTranslationContext make_case_translation_context(const ChangeList& first, const ChangeList& second,
                                                     ChangeList settled = {});

enum class CaseDirection : std::uint8_t {
  // A folder the first side moved takes the first side's new case form; one
  // only the second side moved takes its form from before that move.
  TowardFirst = 0,
  // The same with the sides exchanged.
  TowardSecond = 1,
  // A folder either side moved takes that side's new form; the two sides
  // moving it to different forms, or a move already used, is a conflict.
  Check = 2,
};

struct CaseName {
  enum class Kind : std::uint8_t { NoChange, NewName, Conflict };
  Kind kind = Kind::NoChange;
  std::string_view name;  // NewName: borrowed from a change of the context
};

// The case form of the last component of the folder whose key text is
// `key_prefix`.
CaseName case_name_for_prefix(const CaseTranslationContext& context, std::string_view key_prefix,
                              CaseDirection direction);

// `path` with its folder components in the other case form; nothing when no
// component changes or one meets a conflict.
std::optional<PathValue> translate_path_case(const CaseTranslationContext& context, const PathValue& path,
                                             CaseDirection direction);

// The position in `changes` (sorted by current display text) of the change
// whose current display text is the translated display text of `path`.
std::optional<std::size_t> find_change_by_translated_path(const CaseTranslationContext& context,
                                                          const ChangeList& changes, const PathValue& path,
                                                          CaseDirection direction);

// Whether a folder component of `path` meets a conflict in the check
// direction.
bool has_conflicting_case_move(const CaseTranslationContext& context, const PathValue& path);

}  // namespace vossel::change
