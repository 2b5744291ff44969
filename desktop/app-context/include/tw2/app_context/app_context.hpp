#pragma once
// Everything the window shell needs at start-up, put together once by
// `generate_app_context` and read-only afterwards: identity, the main window,
// security, the updater's settings, the front-end asset table, the default
// window icon and the access policy for the shell's commands. Nothing is read
// from disk.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/app_context/command_access.hpp"
#include "tw2/app_context/permissions.hpp"
#include "tw2/asset_table/asset_table.hpp"

namespace tw2::app_context {

struct Rgba {
  std::uint8_t red, green, blue, alpha;
};

// Sizes in logical pixels.
struct WindowDefinition {
  std::string label;
  std::string page;  // inside the asset table, without the leading "/"
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool visible = false;  // created hidden; start-up shows it
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, focus = true;
  std::string theme;
  Rgba background{};
};

struct PackageIdentity {
  std::string name;
  int major = 0, minor = 0, patch = 0;
  std::string version_text;
  std::string program_name;
};

// Where updates come from; both empty in a build without an update channel,
// which turns the updater off.
struct UpdaterSettings {
  std::string endpoint;  // "{{target}}" and "{{arch}}" stay literal until a check fills them in
  std::string pubkey;    // base64 of the two-line minisign public-key file
};

struct BuiltInConfiguration {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDefinition> windows;
  // Plugin settings by plugin name; "updater" only when an update channel is built in.
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
};

struct DefaultWindowIcon {
  int width = 32, height = 32;
  std::array<std::uint8_t, 32 * 32 * 4> rgba{};
};

struct GeneratedAppContext {
  BuiltInConfiguration configuration;
  const tw2::asset_table::FrontEndAssetTable* assets = nullptr;  // constant data, lives for the process
  DefaultWindowIcon default_window_icon;
  PackageIdentity package;
  PermissionManifests manifests;
  CommandAccessTable access;
};

// The update channel compiled into this build (empty when none).
UpdaterSettings built_in_updater_settings();

// Builds the context. `allowed_local_paths` are the glob patterns that the
// opener's open_path may reach (the data folder and the projects' folders).
GeneratedAppContext generate_app_context(const tw2::asset_table::FrontEndAssetTable& assets,
                                         const UpdaterSettings& updater,
                                         const std::vector<std::string>& allowed_local_paths);

// The body of the start-up thread that builds the context: runs
// `generate_app_context` and stores the result in `slot`, which the starter
// reads after joining the thread. A generation that throws leaves `slot`
// empty, so a half-built context is never handed on.
void create_context_thread(const tw2::asset_table::FrontEndAssetTable& assets, const UpdaterSettings& updater,
                           const std::vector<std::string>& allowed_local_paths,
                           std::optional<GeneratedAppContext>& slot) noexcept;

// Which local files pages may load by path: only files inside the data
// folder and the open projects' folders, after resolving "..", symbolic
// links and the like. Thread-safe (one mutex, held only inside each call).
class LocalFileScope {
 public:
  void allow_folder(const std::filesystem::path& folder);
  void forget_folder(const std::filesystem::path& folder);
  // True when `path` names an existing file inside an allowed folder.
  bool allows(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;  // canonical
};

}  // namespace tw2::app_context
