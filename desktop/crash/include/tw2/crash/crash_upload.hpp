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

// Posts to the DSN's envelope address with the public key in "X-Crash-Key".
// TLS peers are verified. Success is a 2xx answer within `timeout`.
std::expected<void, std::string> send_envelope(const Dsn& dsn, const std::string& body,
                                               std::chrono::milliseconds timeout);

}  // namespace tw2::crash
