/*
 * Turns a failed engine call into an error that can be shown to a user. last_event_message_or_code
 * takes the text from the call's events, or builds a fallback from the bare status, and puts a
 * VosselCallFailure with both into the CommandFailed it returns. When the message is shown,
 * user_message swaps that fallback for a fixed sentence if the status has one.
 */
#include "tw2/vossel/call_failure.hpp"

#include <memory>

#include "vossel/client/branch.hpp"

namespace tw2::vossel {

namespace {

// Must stay the beginning of the fallback built in last_event_message_or_code, since user_message
// recognises a message without engine text by this prefix alone.
constexpr std::string_view kFallbackPrefix = "vossel op failed (status";

struct StatusText {
  std::int32_t status;
  std::string_view text;
};

constexpr StatusText kStatusTexts[] = {
    {16, "Not authenticated"},
    {17, "Not authorized to access repository"},
    {18, "No Vossel sign-in stored for this server"},
    {19, "Operation requires write access"},
    {28, "Disconnected from the Vossel server"},
    {29, "Not connected to the Vossel server"},
    {30, "The Vossel server is in maintenance mode"},
    {31, "The Vossel server is overloaded — try again shortly"},
    {40, "Nothing staged for commit"},
    {41, "Somebody else has pushed since you last synced — pull and try again"},
    {42, "Branch history is divergent"},
    {44, "Local modifications prevent synchronization"},
    {45, "Locked by somebody else"},
    {46, "The new metadata was identical to the original"},
    {52, "A linked repository has newer revisions on the server — pull and try again"},
    {56, "That repository is already used in a layer"},
    {79, "Not found"},
    {80, "Address not found"},
    {81, "Payload not found"},
    {86, "Layer not found"},
    {91, "That lock does not exist"},
    {111, "No remote configured"},
};

}  // namespace

// The returned view copies nothing, so it must not be used once the event is gone. Nullopt means
// the event's kind or payload carries no text; a call result without a message gives an empty view
// instead.
std::optional<std::string_view> engine_event_text(const ::vossel::client::VosselEvent& event) {
  if (event.kind != kErrorEventKind && event.kind != kMessageEventKind) return std::nullopt;
  if (const auto* text = event.payload_as<EngineTextEvent>()) return std::string_view(text->text);
  if (event.kind == kErrorEventKind) {
    // The engine's own error report carries its text beside a code.
    if (const auto* report = event.payload_as<::vossel::client::branch::VosselErrorReportEvent>())
      return std::string_view(report->message);
  }
  if (event.kind == kMessageEventKind) {
    if (const auto* result = event.payload_as<::vossel::client::VosselCallResult>()) {
      return result->message ? std::string_view(*result->message) : std::string_view();
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> vossel_status_text(std::int32_t status) {
  for (const auto& entry : kStatusTexts) {
    if (entry.status == status) return entry.text;
  }
  return std::nullopt;
}

std::string VosselCallFailure::debug_text() const {
  std::string out = "VosselCallFailure { message: \"";
  for (char c : message_) {
    // Quotes and backslashes are escaped so that the quoted message ends where it should; other
    // characters, line breaks included, pass through unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\", status: " + std::to_string(status_) + " }";
}

std::string_view VosselCallFailure::category() const {
  switch (status_) {
    case 16: return "not_authenticated";
    case 17:
    case 19: return "not_authorized";
    default: return "vossel";
  }
}

std::string VosselCallFailure::user_message() const {
  // With status 41 and no engine text, the message "vossel op failed (status 41)" becomes the
  // table's sentence about somebody else having pushed. A status without an entry, such as 99,
  // keeps the fallback, and text from the engine is never replaced.
  if (message_.starts_with(kFallbackPrefix)) {
    if (auto text = vossel_status_text(status_)) return std::string(*text);
  }
  return message_;
}

vcs::ErrorDetails VosselCallFailure::details() const { return {{"vossel_code", std::to_string(status_)}}; }

vcs::VcsError last_event_message_or_code(std::span<const ::vossel::client::VosselEvent> events,
                                         std::int32_t status) {
  std::optional<std::string> message;
  // Walks backwards, so the latest error event wins. It ends the search even when its text is
  // empty, whereas the message events below count only with text in them.
  for (auto it = events.rbegin(); it != events.rend() && !message; ++it) {
    if (it->kind != kErrorEventKind) continue;
    message = std::string(engine_event_text(*it).value_or(std::string_view()));
  }
  for (auto it = events.rbegin(); it != events.rend() && !message; ++it) {
    if (it->kind != kMessageEventKind) continue;
    auto text = engine_event_text(*it);
    if (text && !text->empty()) message = std::string(*text);
  }
  if (!message) message = "vossel op failed (status " + std::to_string(status) + ")";
  // Built before the return, which moves the text out of `message`.
  auto failure = std::make_shared<const VosselCallFailure>(*message, status);
  return vcs::vcs_errors::CommandFailed{status, std::move(*message), std::move(failure)};
}

}  // namespace tw2::vossel
