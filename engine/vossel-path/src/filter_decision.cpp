/*
 * Decides which of two filter sets, if either, matches a path. A match already cached for the
 * parent is returned first, then the first set is asked, then the second, so a path that both
 * match reports the first.
 */
#include "vossel/path/filter_decision.hpp"

#include "vossel/path/path_text.hpp"

namespace vossel::path {

std::uint8_t match_path_against_filter_sets(PathFilterSets& filter, const VosselPath& path, bool is_directory,
                                            std::uint8_t flags, bool use_directory_flag) {
  // A skip flag beats the consult flag of the same set.
  if ((flags & kFilterSkipFirst) != 0) flags &= static_cast<std::uint8_t>(~kFilterConsultFirst);
  if ((flags & kFilterSkipSecond) != 0) flags &= static_cast<std::uint8_t>(~kFilterConsultSecond);
  const bool first = (flags & kFilterConsultFirst) != 0 && filter.has_patterns(FilterSet::First);
  const bool second = (flags & kFilterConsultSecond) != 0 && filter.has_patterns(FilterSet::Second);
  // With no set left to ask, the parent cache is not consulted either.
  if (!first && !second) return kFilterNoDecision;

  const std::string_view key = path_entry_as_str(path);
  if (key.empty() || key == ".") return kFilterNoDecision;
  const std::string_view parent = vossel_path_parent_or_empty(key);
  const std::string_view name = vossel_path_file_name(key);
  const PathFilterSets::CachedDecision cached = filter.cached_parent_decision(parent);
  // Whatever a directory's rules decided holds for everything below it.
  if (cached.decision == kFilterMatchedFirst || cached.decision == kFilterMatchedSecond) return cached.decision;

  // Unless use_directory_flag is set, a directory is matched as if it were not one.
  const bool directory = use_directory_flag && is_directory;
  if (first && filter.matches(FilterSet::First, key, name, cached.state + 1, directory)) return kFilterMatchedFirst;
  if (second && filter.matches(FilterSet::Second, key, name, cached.state + 1, directory)) {
    return kFilterMatchedSecond;
  }
  return kFilterNoDecision;
}

}  // namespace vossel::path
