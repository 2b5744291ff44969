#pragma once
// Callbacks that C libraries (GLib, GTK, WebKit, GIO) call back into: an
// exception must never unwind through their frames, which ends the process.
// `run_contained` runs the work, and an exception it throws is logged (error
// level, target "app", message "a main-loop callback failed" with the fields
// `callback` and `error`) and goes no further.

#include <exception>
#include <string_view>

namespace tw2::logging {

// Logs one contained exception; never throws.
void log_contained_exception(std::string_view callback, std::string_view error) noexcept;

// Runs `work()`; true when it returned, false when it threw (logged).
template <typename Work>
bool run_contained(std::string_view callback, Work&& work) noexcept {
  try {
    work();
    return true;
  } catch (const std::exception& e) {
    log_contained_exception(callback, e.what());
  } catch (...) {
    log_contained_exception(callback, "an exception that is not a std::exception");
  }
  return false;
}

}  // namespace tw2::logging
