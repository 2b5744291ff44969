/*
 * Turns an initialization error into readable text; `detail` appears only for the directory and
 * writer kinds, and the last return covers unlisted values.
 */
#include "tw2/logging/log_init_error.hpp"

namespace tw2::logging {

std::string LogInitError::message() const {
  switch (kind) {
    case Kind::LogDirectory: return "failed to create log directory: " + detail;
    case Kind::RollingWriter: return "failed to create rolling writer: " + detail;
    case Kind::AlreadyInitialized: return "a process-wide log collector is already installed";
  }
  return "log router failed to start";
}

}  // namespace tw2::logging
