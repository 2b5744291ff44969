#pragma once
// The engine's folder inside a working copy.

#include <filesystem>
#include <optional>
#include <string>

namespace tw2::vossel_service {

// "<root>/.vossel" when that is a folder, else "<root>/.kvt" when that is a
// folder, else none. Never fails.
std::optional<std::filesystem::path> find_engine_folder(const std::filesystem::path& root);

}  // namespace tw2::vossel_service

namespace tw2::vossel_service {

// The `remote_url` of "<engine folder>/config.toml": the first line that,
// trimmed, begins with "remote_url" followed after blanks by "=", its value
// trimmed and without surrounding double quotes. None when the folder or
// file is missing or unreadable or no such line exists.
std::optional<std::string> read_remote_url_from_config(const std::filesystem::path& root);

}  // namespace tw2::vossel_service
