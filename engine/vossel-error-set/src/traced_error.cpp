/*
 * Creates, extends, copies and prints the bounded list of locations that travels with an error. A
 * trace starts with one frame, and push_trace_frame adds later ones, dropping the oldest at the
 * limit and recording that loss in the overflow flag.
 */
#include "vossel/error_set/traced_error.hpp"

namespace vossel::error_set {

DebugValue Location::debug_value() const {
  return DebugValue::record("Location")
      .field("file", DebugValue::quoted(file))
      .field("line", DebugValue::atom(std::to_string(line)))
      .field("column", DebugValue::atom(std::to_string(column)))
      .field("context", context ? DebugValue::some(DebugValue::quoted(*context)) : DebugValue::atom("None"));
}

Trace Trace::starting_with(Location first) {
  Trace trace;
  trace.locations.reserve(kInitialTraceFrames);
  trace.locations.push_back(std::move(first));
  return trace;
}

// Reserves for the current frames only; a later push enlarges the list if it is full.
Trace Trace::copy() const {
  Trace out;
  out.locations.reserve(locations.size());
  out.locations.assign(locations.begin(), locations.end());
  out.overflow = overflow;
  return out;
}

DebugValue Trace::debug_value() const {
  DebugValue frames = DebugValue::list();
  for (const Location& frame : locations) frames.item(frame.debug_value());
  return DebugValue::record("Trace")
      .field("locations", std::move(frames))
      .field("overflow", DebugValue::atom(overflow ? "true" : "false"));
}

void push_trace_frame(Trace& trace, Location frame) {
  // The newest frames say most about the failure; the creation frame goes first.
  if (trace.locations.size() >= kMaxTraceFrames) {
    // At exactly the limit this removes one frame. A longer list is cut to one below the limit, so
    // the push that follows lands on it.
    trace.locations.erase(trace.locations.begin(),
                          trace.locations.begin() +
                              static_cast<std::ptrdiff_t>(trace.locations.size() - kMaxTraceFrames + 1));
    trace.overflow = true;
  }
  if (trace.locations.size() == trace.locations.capacity()) {
    // Grows straight to the limit, so a trace that outgrows its first reservation needs no series
    // of reallocations.
    trace.locations.reserve(kMaxTraceFrames);
  }
  trace.locations.push_back(std::move(frame));
}

DebugValue Internal::debug_value() const {
  return DebugValue::record("Internal").field("source", source ? source->debug_value() : DebugValue::atom("None"));
}

// The foreign error becomes the source of the Internal value, while the message is stored as the
// context of the first frame.
Traced<Internal> wrap_foreign(SharedDynError foreign, std::string_view message, std::source_location loc) {
  return Traced<Internal>{Internal{std::move(foreign)}, Trace::starting_with(Location::with_context(message, loc))};
}

}  // namespace vossel::error_set
