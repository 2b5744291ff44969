#pragma once
// The options of one staging run (the staging code's own record) as the
// public stage call builds and logs them.

#include <cstdint>
#include <string>

#include "vossel/scan/scan_types.hpp"

namespace vossel::file {

using StageOptions = scan::StageOptions;

// Letter-case policies, as `StageOptions::case_change` holds them.
inline constexpr std::uint32_t kCaseChangeError = 0;
inline constexpr std::uint32_t kCaseChangeKeep = 1;
inline constexpr std::uint32_t kCaseChangeRename = 2;

// The stage call's number: 1 Keep, 2 Rename, anything else Error.
std::uint32_t case_change_from_number(std::uint32_t number);
// "Error", "Keep" or "Rename".
const char* case_change_name(std::uint32_t case_change);

// "StageOptions { case_change: Keep, node_flags: NodeFlags(0x0), file_id:
// None, no_children: false, scan: true }"; an id prints as Some(<32 hex>).
std::string stage_options_text(const StageOptions& options);

}  // namespace vossel::file
