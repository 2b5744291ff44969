#pragma once
// The rules a typed branch name or start point must meet, and the
// normalisation of a typed branch name. Pure.

#include <expected>
#include <string>
#include <string_view>

namespace tw2::git_service {

inline constexpr std::string_view kBranchNameLabel = "Branch name";
inline constexpr std::string_view kStartPointLabel = "Start point";

// "{label} cannot be empty." when the value is only Unicode white space;
// "{label} cannot start with \"-\"." when its first character (untrimmed) is
// "-". The value itself is never changed.
std::expected<void, std::string> validate_ref_name_field(std::string_view value, std::string_view label);

// Trimmed, every run of white space turned into one "-", one leading
// "origin/" removed, then checked as a "Branch name".
std::expected<std::string, std::string> hyphenate_whitespace_runs(std::string_view typed);

}  // namespace tw2::git_service
