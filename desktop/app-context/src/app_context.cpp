/*
 * Builds the start-up context from fixed values, the caller's updater settings and the permission
 * tables, and separately decides which local files pages may load. The context comes from one pass
 * through generate_app_context; create_context_thread wraps that pass so an exception ends as an
 * empty slot. LocalFileScope shares no state with the context: it keeps canonical folders under
 * its own mutex, and a path is compared only after it has been made canonical too.
 */
#include "tw2/app_context/app_context.hpp"

#include <algorithm>

namespace tw2::app_context {
namespace {

WindowDefinition main_window() {
  WindowDefinition w;
  w.label = "main";
  w.page = "index.html";
  w.title = "Tarnwick for Vossel";
  w.width = 1024;
  w.height = 768;
  w.min_width = 720;
  w.min_height = 480;
  w.visible = false;
  w.theme = "dark";
  w.background = {0x24, 0x26, 0x29, 0xFF};
  return w;
}

// A filled rounded square in the window's accent colour: the icon the
// shell reports when a page asks for the default window icon.
DefaultWindowIcon make_icon() {
  DefaultWindowIcon icon;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // dx and dy are the distances beyond the square from 4 to 27 and are 0 inside it, so only
      // the corners are rounded. Pixel (0,0) gives 16 + 16 = 32, above 16, and is transparent;
      // pixel (2,1) gives 4 + 9 = 13 and is filled.
      int dx = std::max({0, 4 - x, x - 27}), dy = std::max({0, 4 - y, y - 27});
      bool inside = dx * dx + dy * dy <= 16;
      std::uint8_t* px = &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
      px[0] = 0x2f, px[1] = 0x6f, px[2] = 0xdb, px[3] = inside ? 0xff : 0x00;
    }
  return icon;
}

}  // namespace

UpdaterSettings built_in_updater_settings() {
#if defined(TW2_UPDATE_ENDPOINT) && defined(TW2_UPDATE_PUBKEY)
  return UpdaterSettings{TW2_UPDATE_ENDPOINT, TW2_UPDATE_PUBKEY};
#else
  return {};
#endif
}

GeneratedAppContext generate_app_context(const tw2::asset_table::FrontEndAssetTable& assets,
                                         const UpdaterSettings& updater,
                                         const std::vector<std::string>& allowed_local_paths) {
  GeneratedAppContext ctx;
  auto& c = ctx.configuration;
  c.product_name = "Tarnwick for Vossel";
  c.main_binary_name = "Tarnwick for Vossel";
  c.version = "1.4.1";
  c.identifier = "com.tarnwick.tw2";
  c.windows.push_back(main_window());
  // Both values are required; with either one empty the "updater" key stays absent instead of
  // holding half a configuration.
  if (!updater.endpoint.empty() && !updater.pubkey.empty()) {
    nlohmann::ordered_json u = nlohmann::ordered_json::object();
    u["endpoints"] = nlohmann::ordered_json::array({updater.endpoint});
    u["pubkey"] = updater.pubkey;
    nlohmann::ordered_json windows = nlohmann::ordered_json::object();
    windows["installMode"] = "passive";
    u["windows"] = windows;
    c.plugins["updater"] = u;
  }
  // Only the address is kept, so the table must outlive the context.
  ctx.assets = &assets;
  ctx.default_window_icon = make_icon();
  ctx.package = PackageIdentity{"Tarnwick for Vossel", 1, 4, 1, "1.4.1", "tw2-desktop"};
  ctx.manifests = build_permission_manifests();
  ctx.access = build_command_access_table(allowed_local_paths);
  return ctx;
}

void create_context_thread(const tw2::asset_table::FrontEndAssetTable& assets, const UpdaterSettings& updater,
                           const std::vector<std::string>& allowed_local_paths,
                           std::optional<GeneratedAppContext>& slot) noexcept {
  // Clearing first removes any older context, so the slot is filled only by this run.
  slot.reset();
  try {
    slot = generate_app_context(assets, updater, allowed_local_paths);
  } catch (...) {
    slot.reset();
  }
}

void LocalFileScope::allow_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  // A folder that cannot be resolved, such as a missing one, is not added.
  if (ec) return;
  std::lock_guard lock(mutex_);
  if (std::find(folders_.begin(), folders_.end(), canonical) == folders_.end()) folders_.push_back(canonical);
}

void LocalFileScope::forget_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return;
  std::lock_guard lock(mutex_);
  std::erase(folders_, canonical);
}

bool LocalFileScope::allows(const std::filesystem::path& path) const {
  // A relative path would be resolved against the current directory, so it is refused first.
  if (!path.is_absolute()) return false;
  std::error_code ec;
  // Canonical form resolves "..", "." and symbolic links, so a link inside an
  // allowed folder that points outside it is refused.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec || !std::filesystem::is_regular_file(canonical, ec)) return false;
  // The file system calls are done by now, so a slow disk does not hold up other threads at the
  // mutex.
  std::lock_guard lock(mutex_);
  for (const auto& folder : folders_) {
    // Whole path components are compared, not characters: folder /data/app covers /data/app/x but
    // not /data/app2/x, which a plain text prefix would accept.
    auto [f, c] = std::mismatch(folder.begin(), folder.end(), canonical.begin(), canonical.end());
    if (f == folder.end()) return true;
  }
  return false;
}

}  // namespace tw2::app_context
