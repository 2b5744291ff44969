#pragma once
// The folders of the bundled 3D and media tools: each from its override
// variable, else from the program's resources ("3d-adava" in the resource
// folder) when the tool is there, else absent.

#include <filesystem>
#include <optional>

namespace tw2::desktop {

struct ToolFolders {
  std::optional<std::filesystem::path> f3d;        // holds "f3d"
  std::optional<std::filesystem::path> usd;        // its "bin" holds "usdcat"
  std::optional<std::filesystem::path> mediainfo;  // holds the mediainfo library
};

struct ToolOverrides {
  std::optional<std::filesystem::path> f3d, usd, mediainfo;  // `TW2_F3D_DIR`, `TW2_USD_DIR`, `TW2_MEDIAINFO_DIR`
};

// The overrides of this process (raw values; absent means none).
ToolOverrides tool_overrides_from_environment();

// The f3d and usd overrides count as they are; the mediainfo folder, set or
// default, only when it holds "libmediainfo.so.0". Defaults apply only with a
// known, non-empty resource folder.
ToolFolders resolve_tool_folders(const ToolOverrides& overrides,
                                 const std::optional<std::filesystem::path>& resource_dir);

// Logs whether the 3D toolchain (f3d and usd) and the mediainfo library are there.
void log_tool_folders(const ToolFolders& folders);

}  // namespace tw2::desktop
