#include "vossel/service_link/reply_messages.hpp"

#include <chrono>

#include "vossel/service_link/columnar_codec.hpp"
#include "vossel/service_link/event_catalogue.hpp"

namespace vossel::service_link {

LinkError link_error(std::string message, std::source_location loc) {
  return error_set::new_traced(error_set::Internal{error_set::make_message_error(std::move(message))}, loc);
}

LinkError link_error_with_context(error_set::SharedDynError cause, std::string_view context,
                                  std::source_location loc) {
  return error_set::wrap_foreign(std::move(cause), context, loc);
}

LinkError add_link_context(LinkError error, std::string_view context, std::source_location loc) {
  error_set::push_trace_frame(error.trace, error_set::Location::with_context(context, loc));
  return error;
}

std::string TraceFrame::display() const {
  if (context.empty()) return file + ":" + std::to_string(line) + ":" + std::to_string(column);
  return file + ":" + std::to_string(line) + " - " + context;
}

std::string ErrorReport::display() const {
  std::string out = message;
  for (const auto& frame : trace) out += "\n" + frame.display();
  return out;
}

WireValue ErrorReport::to_wire() const {
  WireArray frames;
  for (const auto& f : trace)
    frames.push_back(WireRecord{WireValue::text(f.file), WireValue::number(f.line), WireValue::number(f.column),
                                WireValue::text(f.context)});
  return WireValue::record(WireRecord{WireValue::number(static_cast<std::uint32_t>(code)), WireValue::text(message),
                                      WireValue::array(std::move(frames))});
}

ErrorReport ErrorReport::from_wire(const WireValue& value) {
  ErrorReport out;
  const auto* r = value.as_record();
  if (!r || r->size() != 3) return out;
  out.code = static_cast<std::int32_t>(static_cast<std::uint32_t>((*r)[0].as_number()));
  out.message = std::string((*r)[1].as_text());
  if (const auto* frames = (*r)[2].as_array()) {
    for (const auto& f : *frames) {
      if (f.size() != 4) continue;
      out.trace.push_back(TraceFrame{std::string(f[0].as_text()), static_cast<std::uint32_t>(f[1].as_number()),
                                     static_cast<std::uint32_t>(f[2].as_number()), std::string(f[3].as_text())});
    }
  }
  return out;
}

std::expected<ReceivedReply, LinkError> decode_service_message(PayloadBuffer payload, std::source_location loc) {
  auto damaged = [&] {
    return std::unexpected(
        link_error_with_context(error_set::make_message_error("the reply payload does not decode"), "decoding message", loc));
  };
  if (!payload) return damaged();
  ColumnReader reader(*payload);
  ServiceReply reply;
  const std::uint8_t position = reader.byte();
  if (!reader.ok() || position > 1) return damaged();
  if (position == 0) {
    reply.variant = ServiceReply::Variant::Event;
    const std::uint8_t kind = reader.byte();
    if (!reader.ok() || kind >= kEventKindCount) return damaged();
    auto fields = reader.record(event_kind_fields(kind));
    if (!fields) return damaged();
    reply.event = VosselEvent{kind, std::move(*fields)};
  } else {
    reply.variant = ServiceReply::Variant::Finished;
    reply.result = reader.u32();
  }
  if (!reader.at_end()) return damaged();
  return ReceivedReply{std::move(reply), std::move(payload)};
}

std::vector<std::uint8_t> encode_service_reply(const ServiceReply& reply) {
  std::vector<std::uint8_t> out;
  if (reply.variant == ServiceReply::Variant::Event) {
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(reply.event.kind));
    encode_record(event_kind_fields(reply.event.kind), reply.event.fields, out);
  } else {
    out.push_back(1);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(reply.result >> (8 * i)));
  }
  return out;
}

VosselEvent new_log_event(std::string_view message) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return VosselEvent{kLogMessageKind,
                     WireRecord{WireValue::number(5), WireValue::number(0),
                                WireValue::number(static_cast<std::uint64_t>(ms)), WireValue::text(""),
                                WireValue::text(message)}};
}

VosselEvent new_call_finished_event(const ErrorReport& report) {
  return VosselEvent{kCallFinishedKind,
                     WireRecord{WireValue::number(static_cast<std::uint32_t>(report.code)), report.to_wire()}};
}

}  // namespace vossel::service_link
