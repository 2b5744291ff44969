#pragma once
// Listings of tab-separated fields from git whose display fields (names,
// e-mails, subjects) come in the commit's own encoding.

#include <string>
#include <string_view>

#include "tw2/git/runner.hpp"

namespace tw2::git {

// `bytes` with fields [first, end) of every line made valid UTF-8 (end -1:
// to the line's end); a line with fewer fields stays as it is. Bad bytes
// outside those fields (ref names, ids) still fail the whole listing, as a
// text read does: a legacy name must not cost the list, a damaged ref must
// not pass for another. Fields from `bytes_from` on (-1: none) are paths the
// system reads back and stay as they are, unchecked.
GitExpected<std::string> listing_with_lossy_fields(std::string_view bytes, int first, int end = -1,
                                                   int bytes_from = -1);

}  // namespace tw2::git
