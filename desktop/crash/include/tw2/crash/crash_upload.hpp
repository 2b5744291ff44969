#pragma once
// The report's wire form and its delivery. An envelope is a header line
// (JSON: "event_id", "sent_at"), then per item a JSON header line ("type",
// "length", and for attachments "filename", "content_type",
// "attachment_type") followed by exactly "length" bytes and a line break.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/crash/dsn.hpp"
#include "tw2/crash/log_attachments.hpp"

namespace tw2::crash {

struct EnvelopeItem {
  nlohmann::json header;  // "length" is filled in
  std::string payload;
};

std::string build_envelope(const std::string& event_id, const std::vector<EnvelopeItem>& items);

// Reads an envelope back; the error names the first damaged part.
std::expected<std::vector<EnvelopeItem>, std::string> parse_envelope(std::string_view body);

// The bridge object's name in the pages; the web view reports a second
// definition of it as a TypeError that is no fault of the program.
inline constexpr std::string_view kBridgeRedefined = "Cannot redefine property: tw2";

// False for an event (JSON, "exception": {"values": [{type, value}]}) that
// only reports the bridge being defined twice; true for every other event.
bool filter_crash_event(const nlohmann::json& event);

// Posts to the DSN's envelope address with the public key in "X-Crash-Key".
// TLS peers are verified. Success is a 2xx answer within `timeout`.
std::expected<void, std::string> send_envelope(const Dsn& dsn, const std::string& body,
                                               std::chrono::milliseconds timeout);

}  // namespace tw2::crash
