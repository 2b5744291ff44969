#pragma once
// Variant names of the settings enumerations, indexed by the variant's number.

#include <array>
#include <string_view>

namespace tw2::settings::detail {

inline constexpr std::array<std::string_view, 3> kAutoClearCacheNames = {"always", "older_than_one_week",
                                                                        "never"};
inline constexpr std::array<std::string_view, 3> kOpenOnStartupNames = {"no", "yes", "minimized"};
inline constexpr std::array<std::string_view, 2> kNotificationStyleNames = {"system", "tarnwick"};
inline constexpr std::array<std::string_view, 3> kPullMergeOperationNames = {"merge", "rebase",
                                                                            "rebase_if_possible"};

}  // namespace tw2::settings::detail
