#pragma once
// Deciding whether a repository filter selects a path. The filter itself
// (two pattern sets, their matchers and a per-directory cache) belongs to the
// filter code; it is reached through `PathFilterSets`.

#include <cstdint>
#include <string_view>

#include "vossel/path/vossel_path.hpp"

namespace vossel::path {

// Flag bits of a decision request.
inline constexpr std::uint8_t kFilterConsultFirst = 0x01;
inline constexpr std::uint8_t kFilterConsultSecond = 0x02;
inline constexpr std::uint8_t kFilterSkipFirst = 0x08;   // clears kFilterConsultFirst
inline constexpr std::uint8_t kFilterSkipSecond = 0x10;  // clears kFilterConsultSecond

// Decisions.
inline constexpr std::uint8_t kFilterMatchedFirst = 0;
inline constexpr std::uint8_t kFilterMatchedSecond = 1;
inline constexpr std::uint8_t kFilterNoDecision = 2;

enum class FilterSet : std::uint8_t { First = 0, Second = 1 };

// The filter as the decision sees it. Used by one task at a time.
class PathFilterSets {
 public:
  virtual ~PathFilterSets() = default;

  struct CachedDecision {
    std::uint8_t decision = kFilterNoDecision;  // the parent's decision: 0, 1 or 2
    std::uint32_t state = 0;                    // the matching state the patterns continue from
  };

  virtual bool has_patterns(FilterSet set) const = 0;
  // The cached decision for directory key `parent_key` (empty: the root).
  virtual CachedDecision cached_parent_decision(std::string_view parent_key) = 0;
  // Whether `set` matches the path with key `key` and last component `name`,
  // continuing from `state`; `is_directory` is false unless it is to count.
  virtual bool matches(FilterSet set, std::string_view key, std::string_view name, std::uint32_t state,
                       bool is_directory) = 0;
};

// 0 when the first set selects `path`, 1 when the second does, 2 for no
// decision. The skip bits clear their set's bit first; the root and "." get
// 2; a parent directory's cached decision 0 or 1 is inherited. The
// directory flag counts only when `use_directory_flag` is set.
std::uint8_t match_path_against_filter_sets(PathFilterSets& filter, const VosselPath& path, bool is_directory,
                                            std::uint8_t flags, bool use_directory_flag);

}  // namespace vossel::path
