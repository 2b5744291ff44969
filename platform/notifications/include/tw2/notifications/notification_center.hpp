#pragma once
// Desktop notifications: the freedesktop notification service on the session
// bus (the native path) and a file-backed stand-in when no service is there
// (the fallback path: one JSON line per notification, appended).
//
// Threads: create the center on the main thread; click callbacks arrive on
// the main thread's GLib context. `send` may be called from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tw2::notifications {

class NotificationCenter {
 public:
  // Called with the identifier that `send` was given, when the user clicks.
  using ClickHandler = std::function<void(const std::string& identifier)>;

  // Native when a notification service owns its name on the session bus at
  // creation; otherwise notifications go to `fallback_file`.
  static std::unique_ptr<NotificationCenter> create(std::filesystem::path fallback_file, ClickHandler on_click);
  ~NotificationCenter();

  bool native() const;
  // Shows a notification now; `title` and `body` are plain text, shown as
  // they are. The identifier comes back on a click.
  std::expected<void, std::string> send(const std::string& identifier, const std::string& title,
                                        const std::string& body);

  struct Impl;

 private:
  explicit NotificationCenter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw2::notifications
