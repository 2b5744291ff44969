#include "vossel/filter/filter_admits.hpp"

#include <algorithm>

#include "vossel/filter/filter_eval.hpp"
#include "vossel/path/path_text.hpp"
#include "vossel/storage/engine_events.hpp"

namespace vossel::filter {

FilterStep filter_admits_path(const RepositoryFilter& filter, const FilterPosition& parent,
                              const path::VosselPath& path, bool is_dir, std::uint8_t flags, bool look_ahead) {
  const bool use_ignore = (flags & kFilterIgnoreSet) != 0 && !filter.ignore.empty();
  const bool use_view = (flags & kFilterViewSet) != 0 && !filter.view.empty();
  const std::string_view display = path::path_ref_as_str(path);
  if ((!use_ignore && !use_view) || display.empty() || display == ".") return {parent, kFilterAdmitted};

  const std::string_view key = path::path_entry_as_str(path);
  const std::string_view name = path::vossel_path_file_name(key);
  const auto depth = static_cast<std::uint32_t>(std::count(key.begin(), key.end(), '/') + 1);

  FilterStep step{parent, kFilterAdmitted};
  FilterPosition& pos = step.position;
  if (use_ignore) {
    const RuleSetState s =
        evaluate_rule_set(filter.ignore, {parent.ignore_index, parent.ignored}, key, name, is_dir, depth);
    pos.ignore_index = s.index;
    pos.ignored = s.excluded;
  }
  if (use_view) {
    const RuleSetState s =
        evaluate_rule_set(filter.view, {parent.view_index, parent.outside_view}, key, name, is_dir, depth);
    pos.view_index = s.index;
    pos.outside_view = s.excluded;
  }

  if (is_dir && look_ahead) {
    std::uint8_t decide = flags;
    if ((flags & kFilterNoIgnoredDecision) != 0) decide &= static_cast<std::uint8_t>(~kFilterIgnoreSet);
    if ((flags & kFilterNoOutsideDecision) != 0) decide &= static_cast<std::uint8_t>(~kFilterViewSet);
    // A folder is cut off only when no later inclusion can reach below it.
    if ((decide & kFilterIgnoreSet) != 0 && pos.ignored &&
        !may_apply_below(filter.ignore.inclusion_trie, key, pos.ignore_index, depth)) {
      step.decision = kFilterIgnored;
    } else if ((decide & kFilterViewSet) != 0 && pos.outside_view) {
      step.decision = may_apply_below(filter.view.inclusion_trie, key, pos.view_index, depth) ? kFilterAdmitted
                                                                                              : kFilterOutsideView;
    }
    return step;
  }
  if ((flags & kFilterIgnoreSet) != 0 && (flags & kFilterNoIgnoredDecision) == 0 && pos.ignored) {
    step.decision = kFilterIgnored;
  } else if ((flags & kFilterViewSet) != 0 && (flags & kFilterNoOutsideDecision) == 0 && pos.outside_view) {
    step.decision = kFilterOutsideView;
  }
  return step;
}

bool view_exclusions_may_reach_below(const RepositoryFilter& filter, std::string_view key, std::uint32_t depth) {
  return may_apply_below(filter.view.exclusion_trie, key, 0, depth);
}

bool emit_path_event(const path::VosselPath& path, std::uint8_t decision) {
  return storage::emit_path_event(path::path_ref_as_str(path), decision);
}

}  // namespace vossel::filter
