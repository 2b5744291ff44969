#pragma once
// Whole-file reads and writes for the small files this library touches.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tw2::git::detail {

// The file's bytes, or nothing on any error (errno then tells which).
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// The same for a file of the working tree, where a named pipe would hold a
// blocking open until a writer came and a device such as /dev/zero would
// never end: only a regular file is read, and anything else gives EINVAL
// (a folder EISDIR).
std::optional<std::string> read_regular_file_bytes(const std::filesystem::path& path);

// Creates or replaces the file with `content`; the error on failure.
std::error_code write_file_bytes(const std::filesystem::path& path, std::string_view content);

// Adds `suffix` at the end of the file (creating it when missing); on failure
// the file is cut back to its earlier length, so what it held stays whole.
std::error_code append_file_bytes(const std::filesystem::path& path, std::string_view suffix);

// Creates a new file with `content`; fails with EEXIST when the name is taken.
// A partly written file is removed on failure.
std::error_code create_file_exclusive(const std::filesystem::path& path, std::string_view content);

}  // namespace tw2::git::detail
