#pragma once
// Why the log router could not start.

#include <string>

namespace tw2::logging {

struct LogInitError {
  enum class Kind {
    LogDirectory,        // the log folder could not be created
    RollingWriter,       // a channel folder, lock file or log file could not be set up
    AlreadyInitialized,  // another process-wide collector is installed
  };
  Kind kind;
  std::string detail;  // the file-system error; empty for AlreadyInitialized

  // "failed to create log directory: {detail}",
  // "failed to create rolling writer: {detail}", or the already-installed text.
  std::string message() const;
};

}  // namespace tw2::logging
