#include "vossel/error_set/storage_errors.hpp"

namespace vossel::error_set {

void push_storage_frame(Trace& trace, Location frame) {
  if (trace.locations.size() >= kMaxTraceFrames) {
    trace.overflow = true;
    return;
  }
  if (trace.locations.size() == trace.locations.capacity()) trace.locations.reserve(kMaxTraceFrames);
  trace.locations.push_back(std::move(frame));
}

}  // namespace vossel::error_set
