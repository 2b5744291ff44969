#include "tw2/commands/media/capture.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "tw2/cad/rasterise.hpp"
#include "tw2/commands/browser/browser_commands.hpp"
#include "tw2/commands/media/media_paths.hpp"
#include "tw2/commands/media/pin_commands.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/file_metadata/cache/content_locator.hpp"
#include "tw2/screen_capture/screen_capture.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::commands::media {

namespace fs = std::filesystem;
using nlohmann::json;
using dispatch::CommandArgs;
using dispatch::CommandResult;

bool CaptureState::install(CaptureSession session) {
  std::lock_guard lock(mutex_);
  if (session_) return false;
  session_ = std::move(session);
  return true;
}

std::optional<CaptureSession> CaptureState::take() {
  std::lock_guard lock(mutex_);
  auto out = std::move(session_);
  session_.reset();
  return out;
}

bool CaptureState::update(const std::function<void(CaptureSession&)>& f) {
  std::lock_guard lock(mutex_);
  if (!session_) return false;
  f(*session_);
  return true;
}

std::expected<Selection, std::string> read_selection(const json& v) {
  static constexpr std::string_view kKeys[] = {"x", "y", "width", "height", "viewportWidth", "viewportHeight"};
  double f[6];
  if (v.is_array()) {
    if (v.size() < 6)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct Selection with 6 elements");
    if (v.size() > 6) return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    for (int i = 0; i < 6; ++i) {
      if (!v[i].is_number()) return std::unexpected(dispatch::type_error_text(v[i], "f64"));
      f[i] = v[i].get<double>();
    }
  } else if (v.is_object()) {
    // Members are checked as they come; only then is a missing one reported.
    bool seen[6] = {};
    for (const auto& [name, value] : v.items())
      for (int i = 0; i < 6; ++i)
        if (name == kKeys[i]) {
          if (!value.is_number()) return std::unexpected(dispatch::type_error_text(value, "f64"));
          f[i] = value.get<double>();
          seen[i] = true;
        }
    for (int i = 0; i < 6; ++i)
      if (!seen[i]) return std::unexpected("missing field `" + std::string(kKeys[i]) + "`");
  } else {
    return std::unexpected(dispatch::type_error_text(v, "struct Selection"));
  }
  return Selection{f[0], f[1], f[2], f[3], f[4], f[5]};
}

std::expected<void, std::string> check_screen_capture_permission() {
  if (screen_capture::preflight_screen_capture_access() || screen_capture::request_screen_capture_access()) return {};
  return std::unexpected(std::string(kNoCapturePermissionText));
}

double physical_to_points(double physical, double scale) { return scale > 0 ? physical / scale : physical; }

bool is_blank_image(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
  if (std::uint64_t(width) * height < 2) return true;
  for (std::size_t i = 4; i + 3 < rgba.size(); i += 4)
    if (std::memcmp(&rgba[i], &rgba[0], 4) != 0) return false;
  return true;
}

namespace {

std::expected<std::string, std::string> encode_rgba_png(const screen_capture::RgbaImage& image) {
  cad::RgbaImage img{image.width, image.height, image.pixels};
  auto png = cad::encode_png(img);
  if (!png) return std::unexpected("encode: " + png.error());
  return *png;
}

// A viewport of a denormal width scales by infinity, and 0 x infinity is NaN:
// it counts as 0 like a negative value instead of reaching the cast.
std::uint32_t scaled_round(double v) {
  double r = std::round(v);
  return !(r > 0) ? 0u : r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
}

}  // namespace

CaptureOutcome run_region_capture_job(const Selection& s, double origin_x, double origin_y) {
  auto displays = screen_capture::list_displays();
  if (!displays) return std::unexpected("could not list the displays: " + displays.error());
  if (displays->empty()) return std::unexpected(std::string("no matching monitor to capture"));
  const screen_capture::Display* best = nullptr;
  double best_distance = 0;
  for (const auto& d : *displays) {
    const double dx = std::trunc(d.x) - origin_x, dy = std::trunc(d.y) - origin_y;
    const double distance = dx * dx + dy * dy;
    if (!best || distance < best_distance) {
      best = &d;
      best_distance = distance;
    }
  }
  const auto bx = static_cast<std::int32_t>(std::trunc(best->x)), by = static_cast<std::int32_t>(std::trunc(best->y));
  const auto dw = static_cast<std::uint32_t>(std::max(0.0, std::trunc(best->width)));
  const auto dh = static_cast<std::uint32_t>(std::max(0.0, std::trunc(best->height)));
  if (!(s.viewport_width > 0) || !(s.viewport_height > 0)) return std::optional<std::string>();
  const double sx = dw / s.viewport_width, sy = dh / s.viewport_height;
  const std::uint32_t left = scaled_round(sx * s.x), top = scaled_round(sy * s.y);
  const std::uint32_t w = scaled_round(sx * s.width), h = scaled_round(sy * s.height);
  const std::uint32_t w2 = std::min(w, left > dw ? 0u : dw - left);
  const std::uint32_t h2 = std::min(h, top > dh ? 0u : dh - top);
  if (w2 == 0 || h2 == 0) return std::optional<std::string>();
  auto image = screen_capture::capture_rect(bx + std::int32_t(left), by + std::int32_t(top), w2, h2);
  if (!image) return std::unexpected("screen capture failed: " + image.error());
  if (auto allowed = check_screen_capture_permission(); !allowed) return std::unexpected(allowed.error());
  if (is_blank_image(image->width, image->height, image->pixels)) return std::unexpected(std::string(kBlankCaptureText));
  auto png = encode_rgba_png(*image);
  if (!png) return std::unexpected(png.error());
  return std::optional<std::string>(std::move(*png));
}

CaptureOutcome capture_selected_region(CaptureWindows& windows, std::size_t monitor, const Selection& selection) {
  auto monitors = windows.monitors();
  if (!monitors) return std::unexpected(monitors.error());
  if (monitor >= monitors->size()) return std::unexpected("monitor " + std::to_string(monitor) + " is gone");
  const auto& m = (*monitors)[monitor];
  const double ox = physical_to_points(m.x, m.scale), oy = physical_to_points(m.y, m.scale);
  // The overlays closed just before need this long to leave the screen.
  std::this_thread::sleep_for(std::chrono::milliseconds(180));
  try {
    return run_region_capture_job(selection, ox, oy);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the capture task failed: ") + e.what());
  }
}

fs::path system_temp_folder() {
  // A relative TMPDIR would hand the front end a path of wherever the program
  // was started; one naming no folder would fail every save.
  std::error_code ec;
  if (const char* t = std::getenv("TMPDIR"); t && *t && fs::path(t).is_absolute() && fs::is_directory(t, ec)) return t;
#ifdef _CS_DARWIN_USER_TEMP_DIR
  // TMPDIR is often missing for an app started by the system; the per-user folder is still known.
  char folder[PATH_MAX];
  if (const std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, folder, sizeof folder); n > 1 && n <= sizeof folder)
    return folder;
#endif
  return "/tmp";
}

std::expected<std::optional<std::string>, std::string> save_captured_picture(const CaptureOutcome& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return std::optional<std::string>();
  const fs::path path = system_temp_folder() / ("tw2-picture-" + vcs::new_uuid_v4() + ".png");
  // The folder is usually the shared /tmp and the picture shows whatever was
  // on the screen: it is the user's alone whatever the umask, and a link
  // planted under its name is not followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  int code = fd < 0 ? errno : 0;
  if (fd >= 0 && ::fchmod(fd, 0600) != 0) code = errno;
  for (std::string_view rest = **outcome; fd >= 0 && code == 0 && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) code = errno;
    else rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd >= 0 && ::close(fd) != 0 && code == 0) code = errno;
  if (code != 0) {
    // A cut-off picture is no picture: nobody gets its path, so nobody would remove it.
    std::error_code ignored;
    if (fd >= 0) fs::remove(path, ignored);
    return std::unexpected("could not save the screenshot: " + std::error_code(code, std::generic_category()).message());
  }
  return std::optional<std::string>(path_text(path));
}

namespace {

std::expected<std::string, std::string> run_thumbnail_pin_job(file_metadata::ThumbnailCache& cache,
                                                              const file_metadata::ContentLocator& pin,
                                                              const std::string& png, const CaptureTarget& scope,
                                                              const std::optional<std::string>& version) {
  std::vector<std::uint8_t> bytes(png.begin(), png.end());
  const file_metadata::FileThumbnailRef file{scope.rel_path, project_id_bytes(scope.project_id)};
  auto full = cache.set_render_override(pin, file_metadata::ThumbnailResolution::high_of(16383), bytes, file);
  if (!full) return std::unexpected(cache_error_text(full.error()));
  std::string path = *full ? path_text(**full) : std::string();
  auto grid = cache.set_render_override(pin, file_metadata::ThumbnailResolution::low(), bytes, file);
  if (!grid)
    std::fprintf(stderr, "[TW2-240] pinned grid variant failed, high-res pin stands: %s\n", cache_error_text(grid.error()).c_str());
  else if (*grid)
    path = path_text(**grid);
  // A version made only of zeros names nothing.
  if (version && version->find_first_not_of('0') != std::string::npos) {
    for (auto resolution : {file_metadata::ThumbnailResolution::low(), file_metadata::ThumbnailResolution::high_of(16383)}) {
      auto recorded = cache.pin_override_to_version(file, *version, resolution, true);
      if (!recorded)
        std::fprintf(stderr, "[TW2-240] recording pin against %s: %s\n", version->c_str(), cache_error_text(recorded.error()).c_str());
    }
  }
  return path;
}

}  // namespace

std::expected<std::optional<std::pair<std::string, std::string>>, std::string> pin_captured_region(
    MediaState& state, const CaptureTarget& target, const CaptureOutcome& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return std::optional<std::pair<std::string, std::string>>();
  auto locator = file_metadata::parse_content_locator(target.key);
  if (!locator) return std::unexpected("invalid thumbnail key: " + target.key);
  std::optional<std::string> version;
  file_metadata::ContentLocator pin = *locator;
  if (locator->kind != file_metadata::ContentLocator::Kind::working_copy) {
    version = locator->first;
    auto project = state.registry->get(target.project_id);
    if (!project) return std::unexpected(not_open_text(target.project_id));
    // The path comes from the page; a file outside the project never keys a pin.
    if (auto inside = contain_project_path(project->root, target.rel_path); !inside)
      return std::unexpected(inside.error());
    auto wc = file_metadata::working_copy_locator(project->root, target.rel_path);
    if (!wc) return std::unexpected("cannot read " + path_text(project->root / target.rel_path) + " to key its pin");
    pin = *wc;
  }
  if (!state.previews) return std::unexpected(std::string("thumbnails are not available in this build"));
  const std::string pin_key = file_metadata::format_content_locator(pin);
  std::expected<std::string, std::string> stored;
  try {
    stored = run_thumbnail_pin_job(*state.previews->cache, pin, **outcome, target, version);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the pin task failed: ") + e.what());
  }
  if (!stored) return std::unexpected(stored.error());
  return std::optional<std::pair<std::string, std::string>>(std::pair{pin_key, *stored});
}

std::expected<std::string, std::string> capture_main_window_screenshot(CaptureWindows& windows) {
  if (auto allowed = check_screen_capture_permission(); !allowed) return std::unexpected(allowed.error());
  if (!windows.exists("main")) return std::unexpected(std::string("main window not found"));
  if (auto focused = windows.focus("main"); !focused) return std::unexpected(focused.error());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto g = windows.geometry("main");
  if (!g) return std::unexpected(g.error());
  // The same conversion as the region capture, for the position and the size.
  const auto X = static_cast<std::int32_t>(physical_to_points(g->x, g->scale));
  const auto Y = static_cast<std::int32_t>(physical_to_points(g->y, g->scale));
  const auto W = static_cast<std::uint32_t>(physical_to_points(g->width, g->scale));
  const auto H = static_cast<std::uint32_t>(physical_to_points(g->height, g->scale));
  auto displays = screen_capture::list_displays();
  if (!displays) return std::unexpected("could not list the displays: " + displays.error());
  if (displays->empty()) return std::unexpected(std::string("no monitors found"));
  const std::int64_t cx = std::int64_t(X) + W / 2, cy = std::int64_t(Y) + H / 2;
  const screen_capture::Display* chosen = &displays->front();
  for (const auto& d : *displays) {
    const auto dx = std::int64_t(std::trunc(d.x)), dy = std::int64_t(std::trunc(d.y));
    const auto dw = std::int64_t(std::max(0.0, std::trunc(d.width))), dh = std::int64_t(std::max(0.0, std::trunc(d.height)));
    if (cx >= dx && cx < dx + dw && cy >= dy && cy < dy + dh) {
      chosen = &d;
      break;
    }
  }
  const auto dx = std::int64_t(std::trunc(chosen->x)), dy = std::int64_t(std::trunc(chosen->y));
  const auto dw = std::int64_t(std::max(0.0, std::trunc(chosen->width))), dh = std::int64_t(std::max(0.0, std::trunc(chosen->height)));
  // The part of the window before the display's left or top edge is not on
  // its picture: the cut shrinks by it rather than taking pixels beyond the window.
  const std::int64_t rx = X - dx, ry = Y - dy;
  const std::int64_t left = std::clamp<std::int64_t>(rx, 0, dw), top = std::clamp<std::int64_t>(ry, 0, dh);
  const std::int64_t w = std::min<std::int64_t>(std::int64_t(W) - (left - rx), dw - left);
  const std::int64_t h = std::min<std::int64_t>(std::int64_t(H) - (top - ry), dh - top);
  if (w <= 0 || h <= 0) return std::unexpected(std::string("encode: the window lies outside its display"));
  auto image = screen_capture::capture_rect(std::int32_t(dx + left), std::int32_t(dy + top), std::uint32_t(w), std::uint32_t(h));
  if (!image) return std::unexpected("could not capture the display: " + image.error());
  return encode_rgba_png(*image);
}

namespace {

// Temporary-folder cleaners remove folders left unused for days, and the
// name may then be taken by someone else: only our own folder is used or removed.
bool is_own_folder(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

// The folder is made anew for each program, so it goes with it: otherwise
// every run that took a screenshot would leave one behind.
ScreenshotFolder::~ScreenshotFolder() {
  std::lock_guard lock(mutex_);
  std::error_code ignored;
  if (folder_ && is_own_folder(*folder_)) fs::remove_all(*folder_, ignored);
}

std::expected<fs::path, std::string> ScreenshotFolder::screenshot_path() {
  // A fixed name in a shared folder could be planted by another user; a
  // private folder cannot. One a cleaner removed is made again instead of
  // failing every later screenshot until a restart.
  std::lock_guard lock(mutex_);
  if (folder_ && !is_own_folder(*folder_)) folder_.reset();
  if (!folder_) {
    std::string pattern = (system_temp_folder() / "tw2-screenshot-XXXXXX").native();
    if (!::mkdtemp(pattern.data())) return std::unexpected("save: " + std::error_code(errno, std::generic_category()).message());
    folder_ = pattern;
  }
  return *folder_ / "tw2-screenshot.png";
}

}  // namespace tw2::commands::media
