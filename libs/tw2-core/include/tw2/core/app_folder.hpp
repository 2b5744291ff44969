#pragma once
// A folder of the program's data folder that must exist. An entry that is
// not a folder and stands in the way (the path itself or an ancestor: a file,
// or a link that leads to no folder) is moved aside once, to its own path
// followed by ".blocked-<seconds since 1970>", and a warning is logged.

#include <expected>
#include <filesystem>
#include <string>

namespace tw2::core {

// The error is "<path>: <reason>".
std::expected<void, std::string> ensure_app_folder(const std::filesystem::path& folder);

}  // namespace tw2::core
