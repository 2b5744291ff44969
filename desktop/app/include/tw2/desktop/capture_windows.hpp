#pragma once
// The screen captures' view of the window shell: every call runs on the main
// thread and the calling task waits for its answer. Overlay windows get
// their destroy listener through `window_destroyed`, which the shell's
// delegate calls on the main thread.
//
// Locking: the listener map has its own mutex, never held while a listener runs.

#include <functional>
#include <map>
#include <mutex>

#include <memory>
#include <optional>
#include <string>

#include "tw2/commands/media/capture.hpp"
#include "tw2/web_shell/web_shell.hpp"

namespace tw2::desktop {

class ShellCaptureWindows : public commands::media::CaptureWindows {
 public:
  using MainRunner = std::function<void(std::function<void()>)>;
  using Emitter = std::function<void(const std::string&, const nlohmann::json&, std::optional<std::string>)>;
  ShellCaptureWindows(web_shell::Shell* shell, MainRunner run_on_main, Emitter emit)
      : shell_(shell), run_on_main_(std::move(run_on_main)), emit_(std::move(emit)) {}

  std::expected<std::vector<commands::media::Monitor>, std::string> monitors() override;
  std::vector<std::string> window_labels() override;
  bool exists(const std::string& label) override;
  std::expected<bool, std::string> is_visible(const std::string& label) override;
  std::expected<bool, std::string> is_focused(const std::string& label) override;
  std::expected<void, std::string> hide(const std::string& label) override;
  void show(const std::string& label) override;
  std::expected<void, std::string> focus(const std::string& label) override;
  void close(const std::string& label) override;
  std::expected<void, std::string> open_overlay(const std::string& label, const std::string& page,
                                                const std::string& title, const commands::media::Monitor& monitor,
                                                bool focus, std::function<void()> on_destroyed) override;
  std::expected<commands::media::WindowGeometry, std::string> geometry(const std::string& label) override;
  void emit(const std::string& event, const nlohmann::json& payload, std::optional<std::string> window) override;

  // Main thread.
  void window_destroyed(const std::string& label);

 private:
  template <typename T>
  T on_main(std::function<T()> work);
  web_shell::Shell* shell_;
  MainRunner run_on_main_;
  Emitter emit_;
  std::mutex mutex_;
  std::map<std::string, std::function<void()>> listeners_;
};

}  // namespace tw2::desktop
