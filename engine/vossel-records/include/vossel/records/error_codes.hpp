#pragma once
// Interface codes of the link-resolution set and the file reset set. Both hold
// the 45 engine kinds in member orders of their own; a kind's code is the same
// as in `VosselErrorKind` (16 `NotAuthenticated`, 17 `NotAuthorized`, -1
// `Internal`), which is how callers tell authentication failures apart.

#include <cstdint>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::records {

// The interface code of `error`'s kind, from the link set's code table.
std::int32_t link_error_kind_code(const error_set::LinkError& error);

// The interface code of `error`'s kind, from the file reset set's code table.
std::int32_t file_reset_error_kind_code(const error_set::FileResetError& error);

}  // namespace vossel::records
