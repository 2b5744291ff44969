/*
 * Adds storage frames through push_trace_frame, so its frame limit applies.
 */
#include "vossel/error_set/storage_errors.hpp"

namespace vossel::error_set {

void push_storage_frame(Trace& trace, Location frame) { push_trace_frame(trace, std::move(frame)); }

}  // namespace vossel::error_set
