#pragma once
// The reply messages of the service process: one `ServiceReply` per frame,
// either an engine event (`Event`, position 0) or the call's result
// (`Finished`, position 1). The client only decodes replies; the encoder here
// serves the stand-in service and the tests.
//
// Payload layout (columnar, columnar_codec.hpp): the reply position (one
// byte); for an event the kind (one byte, 0 to 245) and the columns of the
// kind's record (event_catalogue.hpp); for Finished the 32-bit result code.
// Every payload byte must be used.

#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "vossel/error_set/traced_error.hpp"
#include "vossel/service_link/wire_value.hpp"

namespace vossel::service_link {

// The link's traced error: an `Internal` whose frames carry the context texts
// ("decoding message", "receiving message", ...).
using LinkError = error_set::Traced<error_set::Internal>;

// A link error from a plain message, no context frame.
LinkError link_error(std::string message, std::source_location loc = std::source_location::current());
// A link error whose one frame carries `context`, over `cause`.
LinkError link_error_with_context(error_set::SharedDynError cause, std::string_view context,
                                  std::source_location loc = std::source_location::current());
// Adds a context frame at the caller's location.
LinkError add_link_context(LinkError error, std::string_view context,
                           std::source_location loc = std::source_location::current());

struct TraceFrame {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string context;  // may be empty

  // "file:line:column" without context, else "file:line - context".
  std::string display() const;
  bool operator==(const TraceFrame&) const = default;
};

// The result record of a failed call; frames in the order they were added
// (the raising frame first).
struct ErrorReport {
  std::int32_t code = 0;  // an unsigned 32-bit value on the wire
  std::string message;
  std::vector<TraceFrame> trace;

  // The message followed by each frame's display, one per line.
  std::string display() const;
  WireValue to_wire() const;
  static ErrorReport from_wire(const WireValue& value);
  bool operator==(const ErrorReport&) const = default;
};

// One engine event: its kind and its payload record in catalogue order.
struct VosselEvent {
  std::uint32_t kind = 0;
  WireRecord fields;
};

struct ServiceReply {
  enum class Variant : std::uint8_t { Event = 0, Finished = 1 };
  Variant variant = Variant::Finished;
  VosselEvent event;        // Event
  std::uint32_t result = 0;  // Finished: 0 is success
};

// The frame payload the reply's byte views refer into.
using PayloadBuffer = std::shared_ptr<const std::vector<std::uint8_t>>;

struct ReceivedReply {
  ServiceReply reply;
  PayloadBuffer buffer;  // keeps the views of kinds 197 and 236 valid
};

// Decodes one payload. Any damage (short column, overflowing lengths, an
// array longer than the bytes left, a position out of range, bytes left over)
// gives one error whose single frame carries "decoding message".
std::expected<ReceivedReply, LinkError> decode_service_message(PayloadBuffer payload,
                                                               std::source_location loc = std::source_location::current());

// The payload of `reply`; the event's record must follow its kind's layout
// (missing fields encode as 0 or empty).
std::vector<std::uint8_t> encode_service_reply(const ServiceReply& reply);

// The record of a LogMessage event (kind 4) the client makes itself:
// severity 5, 0, the current time in milliseconds since the Unix epoch, an
// empty source and `message`.
VosselEvent new_log_event(std::string_view message);
// A CallFinished event (kind 2) with `report`'s code and the report.
VosselEvent new_call_finished_event(const ErrorReport& report);

}  // namespace vossel::service_link
