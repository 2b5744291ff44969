#pragma once
// The repository path filter as the state walks see it: an inclusion rule
// set and an exclusion rule set, each driven by the filter's own pattern
// matcher. The walks only carry a folder's `FilterState` down to its children
// and act on the decision; the rules and the matcher live with the filter,
// which plugs in through `RepositoryFilter`. `AdmitAllFilter` has no rules.
//
// Implementations are shared read-only by every task of an operation and
// must be safe to call from several threads at once.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vossel::state {

// Mode bits of a filter evaluation.
namespace filter_mode {
inline constexpr std::uint16_t Inclusion = 0x1;
inline constexpr std::uint16_t Exclusion = 0x2;
inline constexpr std::uint16_t InclusionAside = 0x8;   // the state advances, the rules hold nothing back
inline constexpr std::uint16_t ExclusionAside = 0x10;  // likewise for the exclusion rules
inline constexpr std::uint16_t Both = 0x3;
inline constexpr std::uint16_t BothInclusionAside = 0xB;

// The mode with each rule set that is set aside dropped.
inline std::uint16_t without_aside(std::uint16_t mode) {
  if (mode & InclusionAside) mode &= static_cast<std::uint16_t>(~Inclusion);
  if (mode & ExclusionAside) mode &= static_cast<std::uint16_t>(~Exclusion);
  return mode;
}
}  // namespace filter_mode

// Decisions.
inline constexpr std::uint8_t kHeldByInclusion = 0;
inline constexpr std::uint8_t kHeldByExclusion = 1;
inline constexpr std::uint8_t kAdmitted = 2;

enum class FilterRuleSet : std::uint8_t { Inclusion = 0, Exclusion = 1 };

// The filter's state for one path, 16 bytes: per rule set a matcher position,
// a pending flag and three bytes carried unchanged from the parent. All zero:
// no rule has touched the path.
struct FilterState {
  std::uint32_t inclusion_position = 0;
  std::uint8_t inclusion_pending = 0;
  std::array<std::uint8_t, 3> inclusion_carried{};
  std::uint32_t exclusion_position = 0;
  std::uint8_t exclusion_pending = 0;
  std::array<std::uint8_t, 3> exclusion_carried{};

  bool operator==(const FilterState&) const = default;
};

struct FilterMatch {
  std::uint32_t position = 0;
  bool pending = false;
};

class RepositoryFilter {
 public:
  virtual ~RepositoryFilter() = default;

  virtual bool has_rules(FilterRuleSet set) const = 0;
  // The matcher's step for one path from its parent's position and pending flag.
  virtual FilterMatch match_patterns(FilterRuleSet set, std::uint32_t position, bool pending, std::string_view key_path,
                                     std::string_view name, bool is_directory, std::uint32_t depth) const = 0;
  // Whether a path at or below the folder `key_path` can still match.
  virtual bool may_match_below(FilterRuleSet set, std::string_view key_path, std::uint32_t position,
                               std::uint32_t depth) const = 0;
  // The state of the folder `key_path` (the empty text: the root), as the
  // filter's own cache of folder states gives it.
  virtual FilterState match_path_cached(std::string_view key_path) const = 0;

  bool has_any_rules() const { return has_rules(FilterRuleSet::Inclusion) || has_rules(FilterRuleSet::Exclusion); }
};

// No rules: every path is admitted and every state stays all zero.
class AdmitAllFilter final : public RepositoryFilter {
 public:
  bool has_rules(FilterRuleSet) const override { return false; }
  FilterMatch match_patterns(FilterRuleSet, std::uint32_t position, bool pending, std::string_view, std::string_view,
                             bool, std::uint32_t) const override {
    return {position, pending};
  }
  bool may_match_below(FilterRuleSet, std::string_view, std::uint32_t, std::uint32_t) const override { return true; }
  FilterState match_path_cached(std::string_view) const override { return {}; }
};

// One process-wide admit-all filter.
std::shared_ptr<const RepositoryFilter> admit_all_filter();

}  // namespace vossel::state
