#pragma once
// The engine-wide log capture, at the level the path code logs at.

#include "vossel/testing/log_capture.hpp"

namespace vossel::path::test {

// Info and above: the lines the path operations promise, nothing of tracing.
class LogCapture : public vossel::testing::LogCapture {
 public:
  LogCapture() : vossel::testing::LogCapture(base::kLogInfo) {}
};

}  // namespace vossel::path::test
