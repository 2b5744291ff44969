#include "vossel/change/case_translation.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "vossel/path/path_text.hpp"
#include "vossel/path/vossel_path.hpp"

namespace vossel::change {

namespace {

using Kind = CaseName::Kind;

std::string_view last_component(std::string_view display) { return path::vossel_path_file_name(display); }

// One folder component of a display text and the name it is spelled with.
struct Replacement {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view name;
};

// Replacements in text order. Paths rarely have more than four case-moved
// folders, so those stay inline and a lookup allocates nothing.
class ReplacementList {
 public:
  void push(const Replacement& r) {
    if (size_ < inline_.size()) {
      inline_[size_] = r;
    } else {
      spill_.push_back(r);
    }
    ++size_;
  }
  std::size_t size() const { return size_; }
  const Replacement& operator[](std::size_t i) const { return i < inline_.size() ? inline_[i] : spill_[i - inline_.size()]; }

 private:
  std::array<Replacement, 4> inline_{};
  std::vector<Replacement> spill_;
  std::size_t size_ = 0;
};

// Visits every folder component of `path`: the display and key texts are
// scanned together for '/', each pair of matching separators closing one
// component. The display texts may differ in length from the key texts (full
// case folding), so each is cut at its own separator. The last component is
// never visited; the walk ends at the end of the shorter scan or when
// `visit(start, end, key_prefix)` returns false. Gives false when stopped.
template <class Visit>
bool walk_folder_components(const PathValue& path, Visit visit) {
  const std::string_view display = path::path_ref_as_str(path);
  const std::string_view key = path::path_entry_as_str(path);
  std::size_t start = 0;
  std::size_t key_from = 0;
  for (;;) {
    const std::size_t slash = display.find('/', start);
    const std::size_t key_slash = key.find('/', key_from);
    if (slash == std::string_view::npos || key_slash == std::string_view::npos) return true;
    if (!visit(start, slash, key.substr(0, key_slash))) return false;
    start = slash + 1;
    key_from = key_slash + 1;
  }
}

// Collects the components that change spelling; false on a conflict.
bool collect_replacements(const CaseTranslationContext& context, const PathValue& path, CaseDirection direction,
                          ReplacementList& out) {
  const std::string_view display = path::path_ref_as_str(path);
  return walk_folder_components(path, [&](std::size_t start, std::size_t end, std::string_view key_prefix) {
    const CaseName name = case_name_for_prefix(context, key_prefix, direction);
    if (name.kind == Kind::Conflict) return false;
    if (name.kind == Kind::NewName && name.name != display.substr(start, end - start)) {
      out.push({start, end, name.name});
    }
    return true;
  });
}

// Compares `text` with the text that `old` becomes under `replacements`,
// piece by piece, without building it. Bytewise; a prefix sorts first.
int compare_with_translation(std::string_view text, std::string_view old, const ReplacementList& replacements) {
  std::size_t at = 0;
  int result = 0;
  // Compares the next piece; false once the order is decided.
  auto piece = [&](std::string_view p) {
    const std::size_t n = std::min(p.size(), text.size() - at);
    result = text.substr(at, n).compare(p.substr(0, n));
    if (result == 0 && n < p.size()) result = -1;  // `text` ended inside the piece
    at += n;
    return result == 0;
  };
  std::size_t old_at = 0;
  for (std::size_t i = 0; i < replacements.size(); ++i) {
    const Replacement& r = replacements[i];
    if (!piece(old.substr(old_at, r.start - old_at)) || !piece(r.name)) return result;
    old_at = r.end;
  }
  if (!piece(old.substr(old_at))) return result;
  return at < text.size() ? 1 : 0;
}

std::optional<std::size_t> found_position(const PathSearch& search) {
  if (!search.found) return std::nullopt;
  return search.position;
}

}  // namespace

CaseTranslationContext make_case_translation_context(const ChangeList& first, const ChangeList& second,
                                                     ChangeList settled) {
  CaseTranslationContext context{&first, &second, std::nullopt};
  CaseMoves moves{index_case_moved_directories(first), index_case_moved_directories(second), std::move(settled)};
  if (moves.first.empty() && moves.second.empty() && moves.settled.empty()) return context;
  sort_changes_by_current_key(moves.settled);
  context.case_moves = std::move(moves);
  return context;
}

CaseName case_name_for_prefix(const CaseTranslationContext& context, std::string_view key_prefix,
                              CaseDirection direction) {
  if (!context.case_moves) return {};
  const CaseMoves& moves = *context.case_moves;
  if (!moves.settled.empty()) {
    const PathSearch settled = find_change_by_key(moves.settled, key_prefix);
    if (settled.found) return {Kind::NewName, last_component(change_current_display(moves.settled[settled.position]))};
  }
  const auto first = lookup_case_move(*context.first, moves.first, key_prefix);
  const auto second = lookup_case_move(*context.second, moves.second, key_prefix);
  switch (direction) {
    case CaseDirection::TowardFirst:
      if (first) return {Kind::NewName, last_component(change_current_display(*first->change))};
      if (second) return {Kind::NewName, last_component(path::path_ref_as_str(second->change->from.mapping.path))};
      return {};
    case CaseDirection::TowardSecond:
      if (second) return {Kind::NewName, last_component(change_current_display(*second->change))};
      if (first) return {Kind::NewName, last_component(path::path_ref_as_str(first->change->from.mapping.path))};
      return {};
    case CaseDirection::Check:
      break;
  }
  if (first) {
    const std::string_view name = last_component(change_current_display(*first->change));
    if (first->used) return {Kind::Conflict, {}};
    if (second && (second->used || name != last_component(change_current_display(*second->change)))) {
      return {Kind::Conflict, {}};
    }
    return {Kind::NewName, name};
  }
  if (second) {
    if (second->used) return {Kind::Conflict, {}};
    return {Kind::NewName, last_component(change_current_display(*second->change))};
  }
  return {};
}

std::optional<PathValue> translate_path_case(const CaseTranslationContext& context, const PathValue& path,
                                             CaseDirection direction) {
  if (!context.case_moves) return std::nullopt;
  ReplacementList replacements;
  if (!collect_replacements(context, path, direction, replacements) || replacements.size() == 0) return std::nullopt;

  const std::string_view old = path::path_ref_as_str(path);
  path::VosselPathBuf buf;
  buf.display.reserve(old.size());
  std::size_t old_at = 0;
  for (std::size_t i = 0; i < replacements.size(); ++i) {
    const Replacement& r = replacements[i];
    buf.display.append(old.substr(old_at, r.start - old_at)).append(r.name);
    old_at = r.end;
  }
  buf.display.append(old.substr(old_at));
  buf.key = std::string(path::path_entry_as_str(path));
  return path::new_shared_path_pair(std::move(buf));
}

std::optional<std::size_t> find_change_by_translated_path(const CaseTranslationContext& context,
                                                          const ChangeList& changes, const PathValue& path,
                                                          CaseDirection direction) {
  const std::string_view old = path::path_ref_as_str(path);
  if (!context.case_moves) return found_position(find_change_by_path(changes, old));
  ReplacementList replacements;
  if (!collect_replacements(context, path, direction, replacements)) return std::nullopt;
  if (replacements.size() == 0) return found_position(find_change_by_path(changes, old));

  const auto at = std::partition_point(changes.begin(), changes.end(), [&](const NodeChange& c) {
    return compare_with_translation(change_current_display(c), old, replacements) < 0;
  });
  if (at == changes.end() || compare_with_translation(change_current_display(*at), old, replacements) != 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(at - changes.begin());
}

bool has_conflicting_case_move(const CaseTranslationContext& context, const PathValue& path) {
  if (!context.case_moves) return false;
  return !walk_folder_components(path, [&](std::size_t, std::size_t, std::string_view key_prefix) {
    return case_name_for_prefix(context, key_prefix, CaseDirection::Check).kind != Kind::Conflict;
  });
}

}  // namespace vossel::change
