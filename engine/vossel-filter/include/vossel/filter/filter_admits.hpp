#pragma once
// The filter step of every tree walk: advance the parent's filter position to
// one entry and decide whether the walk leaves the entry out; and report a
// left-out path to the caller of the engine call.
//
// Both run in any task; the filter is shared read-only.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "vossel/filter/filter_eval.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/filter/result_cache.hpp"
#include "vossel/path/path_text.hpp"
#include "vossel/path/vossel_path.hpp"

namespace vossel::filter {

// Request flags, chosen by the walk.
inline constexpr std::uint8_t kFilterIgnoreSet = 0x01;      // evaluate the ignore set
inline constexpr std::uint8_t kFilterViewSet = 0x02;        // evaluate the view set
inline constexpr std::uint8_t kFilterNoIgnoredDecision = 0x08;  // advance the ignore position, never decide 0
inline constexpr std::uint8_t kFilterNoOutsideDecision = 0x10;  // advance the view position, never decide 1

// Decisions.
inline constexpr std::uint8_t kFilterIgnored = 0;
inline constexpr std::uint8_t kFilterOutsideView = 1;
inline constexpr std::uint8_t kFilterAdmitted = 2;

struct FilterStep {
  FilterPosition position;  // the entry's, for its own children
  std::uint8_t decision = kFilterAdmitted;
};

// The entry `path` (its key text is evaluated, so case does not matter) below
// a folder at `parent`. `is_dir`: the entry may hold entries. With
// `look_ahead` (every walk passes true) a folder is cut off only when no
// later rule could bring anything below it back. The root, "." and a filter
// without rules for the requested sets give `parent` unchanged and
// kFilterAdmitted. The caller bytes of `parent` are carried over.
FilterStep filter_admits_path(const RepositoryFilter& filter, const FilterPosition& parent,
                              const path::VosselPath& path, bool is_dir, std::uint8_t flags, bool look_ahead);

// The step itself, for any source of the two rule sets: the path filter's
// own (above) and the state walks', which reach theirs through an interface.
// `Rules` answers, for each `FilterSetKind`:
//   bool has_rules(FilterSetKind) const;
//   RuleSetState evaluate(FilterSetKind, RuleSetState parent, std::string_view key,
//                         std::string_view name, bool is_dir, std::uint32_t depth) const;
//   bool may_apply_below(FilterSetKind, std::string_view key, std::uint32_t index,
//                        std::uint32_t depth) const;  // a later inclusion could reach below
enum class FilterSetKind : std::uint8_t { Ignore, View };

// The decision for a folder at `position` (its key text and depth, its number
// of components) under the sets `decide` names (the request flags less the
// sets whose decision is suppressed): cut off only when no later inclusion
// can bring anything below it back.
template <class Rules>
std::uint8_t folder_filter_decision(const Rules& rules, const FilterPosition& position, std::string_view key,
                                    std::uint32_t depth, std::uint8_t decide) {
  if ((decide & kFilterIgnoreSet) != 0 && position.ignored &&
      !rules.may_apply_below(FilterSetKind::Ignore, key, position.ignore_index, depth))
    return kFilterIgnored;
  if ((decide & kFilterViewSet) != 0 && position.outside_view)
    return rules.may_apply_below(FilterSetKind::View, key, position.view_index, depth) ? kFilterAdmitted
                                                                                        : kFilterOutsideView;
  return kFilterAdmitted;
}

// `filter_admits_path` over `rules`, for the entry with display text
// `display` and key text `key`.
template <class Rules>
FilterStep advance_filter_position(const Rules& rules, const FilterPosition& parent, std::string_view display,
                                   std::string_view key, bool is_dir, std::uint8_t flags, bool look_ahead) {
  const bool use_ignore = (flags & kFilterIgnoreSet) != 0 && rules.has_rules(FilterSetKind::Ignore);
  const bool use_view = (flags & kFilterViewSet) != 0 && rules.has_rules(FilterSetKind::View);
  if ((!use_ignore && !use_view) || display.empty() || display == ".") return {parent, kFilterAdmitted};

  const std::string_view name = path::vossel_path_file_name(key);
  const auto depth = static_cast<std::uint32_t>(std::count(key.begin(), key.end(), '/') + 1);

  FilterStep step{parent, kFilterAdmitted};
  FilterPosition& pos = step.position;
  if (use_ignore) {
    const RuleSetState s =
        rules.evaluate(FilterSetKind::Ignore, {parent.ignore_index, parent.ignored}, key, name, is_dir, depth);
    pos.ignore_index = s.index;
    pos.ignored = s.excluded;
  }
  if (use_view) {
    const RuleSetState s =
        rules.evaluate(FilterSetKind::View, {parent.view_index, parent.outside_view}, key, name, is_dir, depth);
    pos.view_index = s.index;
    pos.outside_view = s.excluded;
  }

  if (is_dir && look_ahead) {
    std::uint8_t decide = flags;
    if ((flags & kFilterNoIgnoredDecision) != 0) decide &= static_cast<std::uint8_t>(~kFilterIgnoreSet);
    if ((flags & kFilterNoOutsideDecision) != 0) decide &= static_cast<std::uint8_t>(~kFilterViewSet);
    step.decision = folder_filter_decision(rules, pos, key, depth, decide);
    return step;
  }
  if ((flags & kFilterIgnoreSet) != 0 && (flags & kFilterNoIgnoredDecision) == 0 && pos.ignored) {
    step.decision = kFilterIgnored;
  } else if ((flags & kFilterViewSet) != 0 && (flags & kFilterNoOutsideDecision) == 0 && pos.outside_view) {
    step.decision = kFilterOutsideView;
  }
  return step;
}

// Whether any view exclusion could still reach below the folder with key
// text `key` at `depth` (its number of components). Working-copy walks ask
// this to skip filtering a subtree the view cannot touch.
bool view_exclusions_may_reach_below(const RepositoryFilter& filter, std::string_view key, std::uint32_t depth);

// Reports `path` (its display text) as an engine event of kind 102 with
// `decision` to the current engine call. kFilterAdmitted sends nothing.
// Returns whether an event was sent.
bool emit_path_event(const path::VosselPath& path, std::uint8_t decision);

}  // namespace vossel::filter
