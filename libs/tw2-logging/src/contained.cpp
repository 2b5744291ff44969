#include "tw2/logging/contained.hpp"

#include <string>

#include "tw2/logging/event.hpp"

namespace tw2::logging {

void log_contained_exception(std::string_view callback, std::string_view error) noexcept {
  // Logging allocates; a failure to log must not throw out of a callback either.
  try {
    log(Level::Error, "app", "a main-loop callback failed",
        {{"callback", std::string(callback)}, {"error", std::string(error)}});
  } catch (...) {
  }
}

}  // namespace tw2::logging
