#pragma once
// Options of a program started by a test: its own data folder, the test environment.
#include "tw2/desktop/desktop_app.hpp"

namespace tw2::desktop {

inline AppOptions test_options(const std::filesystem::path& data_dir, bool minimized) {
  AppOptions o;
  o.data_dir = data_dir;
  o.started_minimized = minimized;
  o.test_environment = true;
  return o;
}

}  // namespace tw2::desktop
