#pragma once
// The case fold of path texts: the key text that paths are compared by.
// ASCII letters fold to lower case byte by byte; a text holding any byte of
// 0x80 or above gets its full Unicode lower-case form instead (one character
// may become several, a capital sigma at the end of a word becomes the final
// sigma). Bytes that are not valid UTF-8 are kept as they are. Thread-safe.

#include <string>
#include <string_view>

namespace vossel::path {

// Appends the case fold of `text` to `key`.
void vossel_path_push_case_folded(std::string& key, std::string_view text);

// The case fold of `text`.
std::string case_fold_text(std::string_view text);

}  // namespace vossel::path
