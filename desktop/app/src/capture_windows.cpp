/*
 * Lets the screen-capture commands, which run off the main thread, work with the shell's windows.
 * Window calls are posted to the main thread and their answers waited for, while events are passed
 * straight on. Overlay windows can leave a listener, kept under the mutex, that runs on its own
 * thread once the window is gone.
 */
#include "tw2/desktop/capture_windows.hpp"

#include <future>
#include <thread>

namespace tw2::desktop {

namespace media = commands::media;

// Posts the work and blocks until its answer arrives, so calling this on the main thread would
// wait for itself. The promise is shared because std::function needs a copyable callable. If the
// task is dropped without running, the promise dies with it and get() throws std::future_error.
template <typename T>
T ShellCaptureWindows::on_main(std::function<T()> work) {
  auto answer = std::make_shared<std::promise<T>>();
  auto future = answer->get_future();
  run_on_main_([answer, work = std::move(work)] { answer->set_value(work()); });
  return future.get();
}

std::expected<std::vector<media::Monitor>, std::string> ShellCaptureWindows::monitors() {
  return on_main<std::vector<media::Monitor>>([this] {
    // A 1920 by 1080 monitor at scale 1.5 becomes 2880 by 1620; fractions are cut off.
    std::vector<media::Monitor> out;
    // The shell reports logical pixels; the captures take physical ones.
    for (const auto& m : shell_->monitors())
      out.push_back({static_cast<std::int32_t>(m.x * m.scale_factor), static_cast<std::int32_t>(m.y * m.scale_factor),
                     static_cast<std::uint32_t>(m.width * m.scale_factor),
                     static_cast<std::uint32_t>(m.height * m.scale_factor), m.scale_factor});
    return out;
  });
}

std::vector<std::string> ShellCaptureWindows::window_labels() {
  return on_main<std::vector<std::string>>([this] { return shell_->labels(); });
}

bool ShellCaptureWindows::exists(const std::string& label) {
  return on_main<bool>([this, label] { return shell_->has_window(label); });
}

std::expected<bool, std::string> ShellCaptureWindows::is_visible(const std::string& label) {
  return on_main<bool>([this, label] { return shell_->is_visible(label); });
}

std::expected<bool, std::string> ShellCaptureWindows::is_focused(const std::string& label) {
  return on_main<bool>([this, label] { return shell_->is_focused(label); });
}

std::expected<void, std::string> ShellCaptureWindows::hide(const std::string& label) {
  if (!on_main<bool>([this, label] { return shell_->hide(label); }))
    return std::unexpected("window " + label + " could not be hidden");
  return {};
}

void ShellCaptureWindows::show(const std::string& label) {
  // Waits for the window to be shown but drops the result.
  on_main<bool>([this, label] { return shell_->show(label); });
}

std::expected<void, std::string> ShellCaptureWindows::focus(const std::string& label) {
  if (!on_main<bool>([this, label] { return shell_->focus(label); }))
    return std::unexpected("window " + label + " could not be focused");
  return {};
}

void ShellCaptureWindows::close(const std::string& label) {
  on_main<bool>([this, label] { return shell_->destroy(label); });
}

std::expected<void, std::string> ShellCaptureWindows::open_overlay(const std::string& label, const std::string& page,
                                                                   const std::string& title,
                                                                   const media::Monitor& monitor, bool focus,
                                                                   std::function<void()> on_destroyed) {
  {
    // Registered before the window exists, so that even a window destroyed right after its
    // creation finds its listener.
    std::lock_guard lock(mutex_);
    listeners_[label] = std::move(on_destroyed);
  }
  // Capturing by reference works because this call does not return before the work has run or been
  // dropped.
  auto opened = on_main<std::expected<void, std::string>>([&]() -> std::expected<void, std::string> {
    web_shell::WindowOptions o;
    o.label = label;
    o.page = "/" + page;
    o.title = title;
    // Turns the monitor's physical pixels back into the logical ones that window options take: x
    // 2880 at scale 1.5 becomes 1920. A scale of zero or less counts as 1.
    const double s = monitor.scale > 0 ? monitor.scale : 1;
    o.x = static_cast<int>(monitor.x / s);
    o.y = static_cast<int>(monitor.y / s);
    o.width = static_cast<int>(monitor.width / s);
    o.height = static_cast<int>(monitor.height / s);
    o.decorations = false;
    o.resizable = false;
    o.transparent = true;
    o.always_on_top = true;
    o.skip_taskbar = true;
    o.visible = true;
    o.focus = focus;
    auto made = shell_->create_window(o);
    if (!made) return made;
    if (focus) shell_->focus(label);
    return {};
  });
  // No window was made, so no destruction will come to remove the listener.
  if (!opened) {
    std::lock_guard lock(mutex_);
    listeners_.erase(label);
  }
  return opened;
}

std::expected<media::WindowGeometry, std::string> ShellCaptureWindows::geometry(const std::string& label) {
  auto g = on_main<std::optional<web_shell::WindowGeometry>>([this, label] { return shell_->geometry(label); });
  if (!g) return std::unexpected("window " + label + " has no geometry");
  // Negative sizes become 0, since the cast to unsigned would turn -1 into 4294967295. The shell's
  // numbers are passed on unscaled, with a scale of 1.
  return media::WindowGeometry{g->x, g->y, static_cast<std::uint32_t>(std::max(0, g->width)),
                               static_cast<std::uint32_t>(std::max(0, g->height)), 1.0};
}

void ShellCaptureWindows::emit(const std::string& event, const nlohmann::json& payload, std::optional<std::string> window) {
  emit_(event, payload, std::move(window));
}

void ShellCaptureWindows::window_destroyed(const std::string& label) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(label);
    if (it == listeners_.end()) return;
    // Taken out under the lock and run after it is released: the listener runs at most once and
    // may open another overlay, which needs the same mutex.
    listener = std::move(it->second);
    listeners_.erase(it);
  }
  // The listener calls back into the shell through this object; off the
  // main thread it cannot wait on itself.
  // A main loop that closes meanwhile drops the listener's calls into the
  // shell, which then throw here: nothing may escape a detached thread.
  std::thread([listener = std::move(listener)] {
    try {
      listener();
    } catch (const std::exception&) {
    }
  }).detach();
}

}  // namespace tw2::desktop
