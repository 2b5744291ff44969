/*
 * Decides which folders the 3D tools and the MediaInfo library are used from, and logs the
 * outcome. Overrides read from the environment take precedence over the folders bundled under the
 * resource directory. A tool that is not found stays unset, which the log reports without stopping
 * anything.
 */
#include "tw2/desktop/tool_folders.hpp"

#include <cstdlib>

#include "tw2/file_metadata/provider/mediainfo_library.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMediainfoLibrary = tw2::file_metadata::kMediaInfoLibraryFile;

// A variable that is set but empty still yields a path, and so counts as an override.
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<fs::path>(v) : std::nullopt;
}

bool holds(const fs::path& folder, const char* name) {
  std::error_code ec;
  return fs::exists(folder / name, ec);
}

// A folder of that name is no program to run.
bool holds_file(const fs::path& folder, const char* name) {
  std::error_code ec;
  return fs::is_regular_file(folder / name, ec);
}

}  // namespace

ToolOverrides tool_overrides_from_environment() {
  return {env_path("TW2_F3D_DIR"), env_path("TW2_USD_DIR"), env_path("TW2_MEDIAINFO_DIR")};
}

ToolFolders resolve_tool_folders(const ToolOverrides& overrides, const std::optional<fs::path>& resource_dir) {
  std::optional<fs::path> root;
  if (resource_dir && !resource_dir->empty()) root = *resource_dir / "3d-adava";
  ToolFolders out;
  // An override for f3d or usd is taken as given; only the bundled folders are checked for their
  // program.
  if (overrides.f3d) out.f3d = overrides.f3d;
  else if (root && holds_file(*root / "f3d" / "bin", "f3d")) out.f3d = *root / "f3d" / "bin";
  // The check looks for usdcat in "usd/bin", but the result is the "usd" folder above it, whereas
  // f3d's result is its bin folder itself.
  if (overrides.usd) out.usd = overrides.usd;
  else if (root && holds_file(*root / "usd" / "bin", "usdcat")) out.usd = *root / "usd";
  // This override is checked for the library, and one that lacks it leaves the result unset
  // instead of falling back to the bundled folder.
  if (overrides.mediainfo) {
    if (holds(*overrides.mediainfo, kMediainfoLibrary)) out.mediainfo = overrides.mediainfo;
  } else if (root && holds(*root / "mediainfo", kMediainfoLibrary)) {
    out.mediainfo = *root / "mediainfo";
  }
  return out;
}

void log_tool_folders(const ToolFolders& folders) {
  using tw2::logging::Level;
  // Both tools are needed for the Info line; with one missing, the warning shows which one was
  // found.
  if (folders.f3d && folders.usd)
    tw2::logging::log(Level::Info, "app", "3D toolchain resolved",
                      {{"f3d", folders.f3d->string()}, {"usd", folders.usd->string()}});
  else
    tw2::logging::log(Level::Warn, "app", "3D toolchain incomplete; affected previews fall back to thumbnails",
                      {{"f3d", folders.f3d.has_value()}, {"usd", folders.usd.has_value()}});
  if (folders.mediainfo)
    tw2::logging::log(Level::Info, "app", "MediaInfo metadata extractor registered",
                      {{"dir", folders.mediainfo->string()}});
  else
    tw2::logging::log(Level::Info, "app", "MediaInfo library not staged; media file properties limited");
}

}  // namespace tw2::desktop
