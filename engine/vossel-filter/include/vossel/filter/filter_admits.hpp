#pragma once
// The filter step of every tree walk: advance the parent's filter position to
// one entry and decide whether the walk leaves the entry out; and report a
// left-out path to the caller of the engine call.
//
// Both run in any task; the filter is shared read-only.

#include <cstdint>
#include <string_view>

#include "vossel/filter/repository_filter.hpp"
#include "vossel/filter/result_cache.hpp"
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

// Whether any view exclusion could still reach below the folder with key
// text `key` at `depth` (its number of components). Working-copy walks ask
// this to skip filtering a subtree the view cannot touch.
bool view_exclusions_may_reach_below(const RepositoryFilter& filter, std::string_view key, std::uint32_t depth);

// Reports `path` (its display text) as an engine event of kind 102 with
// `decision` to the current engine call. kFilterAdmitted sends nothing.
// Returns whether an event was sent.
bool emit_path_event(const path::VosselPath& path, std::uint8_t decision);

}  // namespace vossel::filter
