#pragma once
// Deciding whether a file is binary: by its extension, and by a look at the
// first 8192 bytes of its content. Thread-safe; never fails.

#include <filesystem>
#include <string_view>
#include <unordered_set>

namespace tw2::git {

// The lower-case extensions that count as binary without a look at the
// content (52 of them). Built once; shared by the whole process.
const std::unordered_set<std::string_view>& known_binary_extensions();

// True when the lower-cased extension is one of the always-binary extensions
// or "spine". A path without extension (".gitignore" has none) is not binary.
bool is_binary_extension(const std::filesystem::path& path);

// True for an always-binary extension (not "spine"), or a NUL byte among the
// first 8192 bytes of `content`.
bool content_looks_binary(const std::filesystem::path& path, std::string_view content);

// The file-content decision: extension first, then a UTF-16 byte-order mark
// (text), then content_looks_binary.
bool is_binary_file(const std::filesystem::path& path, std::string_view content);

}  // namespace tw2::git
