#pragma once
// The names a remote URL gives: its key in the global configuration and the
// folder that holds its shared store. Plain functions, no state.

#include <optional>
#include <string>
#include <string_view>

#include "vossel/config/config_error.hpp"

namespace vossel::config {

// `url` without its trailing "/" characters and, when it holds "://",
// without everything up to and including the first "://":
// "ssh://host/org/repo/" and "host/org/repo" give "host/org/repo".
std::string shared_store_url_key(std::string_view url);

// `text` with each of " * / : < > ? \ | and every control character (0-31,
// 127) replaced by "_"; everything else, non-ASCII too, kept.
std::string sanitize_path_component(std::string_view text);

// The remote key with each of " * / : < > ? \ | and every control character
// (0-31, 127) replaced by "_". A remote whose name would be empty, "." or ".."
// cannot name a folder inside the base folder and is refused with
// `InvalidPath` carrying the URL.
ConfigResult<std::string> remote_folder_name(std::string_view url);

// The folder name of the oldest default rule: the URL without trailing "/"
// (scheme kept) with the same replacement and the same refusal.
ConfigResult<std::string> legacy_remote_folder_name(std::string_view url);

// Whether the two URLs name the same remote (equal remote keys). Fails with
// "No shared store remote URL" when the store's is absent, else with "No
// repository remote URL" when the repository's is.
ConfigResult<bool> check_shared_store_remote(const std::optional<std::string>& shared_store_url,
                                               const std::optional<std::string>& repository_url);

}  // namespace vossel::config
