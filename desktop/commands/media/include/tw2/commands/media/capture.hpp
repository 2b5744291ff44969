#pragma once
// Screen captures: a rectangle the user draws on an overlay becomes a picture
// file or the pinned thumbnail of a project file; the main window becomes a
// screenshot. The windows go through `CaptureWindows` (the window shell in
// the program, a recorder in tests); the pixels through the screen-capture
// layer.
//
// Locking: `CaptureState`'s mutex guards the one session and is never held
// across a window call, a wait or a capture.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/commands/media/media_state.hpp"
#include "tw2/dispatch/dispatcher.hpp"

namespace tw2::commands::media {

struct Monitor {
  std::int32_t x = 0, y = 0;           // physical pixels
  std::uint32_t width = 0, height = 0;  // physical pixels
  double scale = 1;
};

struct WindowGeometry {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale = 1;
};

// The window shell as the captures use it. Calls may block until the shell
// answers; failures are texts.
class CaptureWindows {
 public:
  virtual ~CaptureWindows() = default;
  virtual std::expected<std::vector<Monitor>, std::string> monitors() = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual bool exists(const std::string& label) = 0;
  virtual std::expected<bool, std::string> is_visible(const std::string& label) = 0;
  virtual std::expected<bool, std::string> is_focused(const std::string& label) = 0;
  virtual std::expected<void, std::string> hide(const std::string& label) = 0;
  virtual void show(const std::string& label) = 0;
  virtual std::expected<void, std::string> focus(const std::string& label) = 0;
  virtual void close(const std::string& label) = 0;
  // An overlay covering `monitor` with `page`; `on_destroyed` runs once when
  // the window goes, on the shell's thread.
  virtual std::expected<void, std::string> open_overlay(const std::string& label, const std::string& page,
                                                        const std::string& title, const Monitor& monitor, bool focus,
                                                        std::function<void()> on_destroyed) = 0;
  virtual std::expected<WindowGeometry, std::string> geometry(const std::string& label) = 0;
  // To one window, or every web view when `window` is none.
  virtual void emit(const std::string& event, const nlohmann::json& payload, std::optional<std::string> window) = 0;
};

struct Selection {
  double x = 0, y = 0, width = 0, height = 0, viewport_width = 0, viewport_height = 0;
};
// An object with the six keys or an array of six numbers.
std::expected<Selection, std::string> read_selection(const nlohmann::json& value);

struct CaptureTarget {
  std::string key, rel_path, project_id;
};
struct CaptureSession {
  std::vector<std::string> hidden_windows, overlay_labels;
  std::optional<CaptureTarget> target;
  std::optional<std::string> origin_label;
};
class CaptureState {
 public:
  // False when a session exists already.
  bool install(CaptureSession session);
  std::optional<CaptureSession> take();
  // Runs `f` on the session when there is one; false otherwise.
  bool update(const std::function<void(CaptureSession&)>& f);

 private:
  std::mutex mutex_;
  std::optional<CaptureSession> session_;
};

inline constexpr std::string_view kNoCapturePermissionText =
    "Tarnwick is not allowed to record the screen, so a capture would only show your desktop wallpaper. Allow it in "
    "System Settings > Privacy & Security > Screen & System Audio Recording, then restart Tarnwick and try again.";
inline constexpr std::string_view kBlankCaptureText =
    "The captured area was blank — try selecting a region with visible content.";

std::expected<void, std::string> check_screen_capture_permission();
// Physical pixels to display points: the one conversion of every capture.
double physical_to_points(double physical, double scale);

// PNG bytes, nothing (an empty or off-display selection), or the failure.
using CaptureOutcome = std::expected<std::optional<std::string>, std::string>;
CaptureOutcome run_region_capture_job(const Selection& selection, double origin_x, double origin_y);
CaptureOutcome capture_selected_region(CaptureWindows& windows, std::size_t monitor, const Selection& selection);
bool is_blank_image(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba);

// The system temporary folder: TMPDIR when it names an absolute, existing
// folder, else the per-user folder the system reports (macOS), else "/tmp".
std::filesystem::path system_temp_folder();
std::expected<std::optional<std::string>, std::string> save_captured_picture(const CaptureOutcome& outcome);
// (pin key, stored image path), nothing, or the failure.
std::expected<std::optional<std::pair<std::string, std::string>>, std::string> pin_captured_region(
    MediaState& state, const CaptureTarget& target, const CaptureOutcome& outcome);

// The main window's picture as PNG bytes.
std::expected<std::string, std::string> capture_main_window_screenshot(CaptureWindows& windows);
// Where `take_screenshot` writes: "tw2-screenshot.png" in a private folder,
// made on first use and again when it has gone, and removed with everything
// in it when the holder goes. Thread-safe.
class ScreenshotFolder {
 public:
  ScreenshotFolder() = default;
  ScreenshotFolder(const ScreenshotFolder&) = delete;
  ScreenshotFolder& operator=(const ScreenshotFolder&) = delete;
  ~ScreenshotFolder();
  std::expected<std::filesystem::path, std::string> screenshot_path();

 private:
  std::mutex mutex_;
  std::optional<std::filesystem::path> folder_;  // guarded by mutex_
};

void install_capture_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<MediaState> state,
                              std::shared_ptr<CaptureState> capture, std::shared_ptr<CaptureWindows> windows);

}  // namespace tw2::commands::media
