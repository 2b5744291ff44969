#pragma once
// The engine's folder inside a working copy.

#include <filesystem>
#include <optional>

namespace tw2::vossel_service {

// "<root>/.vossel" when that is a folder, else "<root>/.kvt" when that is a
// folder, else none. Never fails.
std::optional<std::filesystem::path> find_engine_folder(const std::filesystem::path& root);

}  // namespace tw2::vossel_service
