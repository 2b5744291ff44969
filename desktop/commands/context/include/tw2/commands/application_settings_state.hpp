#pragma once
// The background switches the running program follows, shared by the settings
// command (which rewrites them after each save) and the background services
// (which read them). Start-up and the settings command fill them the same
// way: the notification style from the settings, the other three off.
//
// Locking: `mutex_` guards `switches_`, held only to copy or replace them.

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "tw2/settings/application_settings.hpp"

namespace tw2::commands {

struct BackgroundSwitches {
  bool keep_in_background = false;
  bool show_notifications = false;
  bool product_notification_style = false;  // notifications in the product's own style
  std::uint8_t open_at_login = 0;           // 0 no, 1 yes, 2 minimized

  bool operator==(const BackgroundSwitches&) const = default;
};

inline BackgroundSwitches switches_from_settings(const settings::ApplicationSettings& s) {
  BackgroundSwitches out;
  out.product_notification_style = s.notification_style == settings::NotificationStyle::tarnwick;
  return out;
}

class ApplicationSettingsState {
 public:
  BackgroundSwitches switches() const {
    std::shared_lock hold(mutex_);
    return switches_;
  }
  void replace_switches(const BackgroundSwitches& next) {
    std::unique_lock hold(mutex_);
    switches_ = next;
  }

 private:
  mutable std::shared_mutex mutex_;
  BackgroundSwitches switches_;
};

}  // namespace tw2::commands
