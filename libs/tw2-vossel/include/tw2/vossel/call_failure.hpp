#pragma once
// The failure of one engine call: the classification that the command-failure
// variant of `VcsError` carries for a non-zero engine status, and the rule
// that picks its message from the call's events.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tw2/vcs/vcs_error.hpp"
#include "vossel/client/call.hpp"

namespace tw2::vossel {

inline constexpr std::uint32_t kErrorEventKind = 1;
inline constexpr std::uint32_t kMessageEventKind = 2;

// Payload of an error event (kind 1) and of a message event (kind 2). A
// kind 1 event may also carry the engine's `VosselErrorReportEvent`, a kind 2
// event the call's `VosselCallResult`; their message is then its text.
struct EngineTextEvent {
  std::string text;
};

// The text of a kind 1 or kind 2 event; none when it carries no text payload.
std::optional<std::string_view> engine_event_text(const ::vossel::client::VosselEvent& event);

class VosselCallFailure final : public vcs::ErrorClassification {
 public:
  VosselCallFailure(std::string message, std::int32_t status) : message_(std::move(message)), status_(status) {}

  const std::string& message() const { return message_; }
  std::int32_t status() const { return status_; }

  // `VosselCallFailure { message: "...", status: N }`.
  std::string debug_text() const override;
  std::string display_text() const override { return message_; }
  // 16 "not_authenticated", 17 and 19 "not_authorized", every other "vossel".
  std::string_view category() const override;
  bool is_retryable() const override { return false; }
  // The status table's text when the message is the fallback text, else the message.
  std::string user_message() const override;
  // {"vossel_code": status in decimal}.
  vcs::ErrorDetails details() const override;

 private:
  std::string message_;
  std::int32_t status_;
};

// The user-facing text of a known engine status; none for any other.
std::optional<std::string_view> vossel_status_text(std::int32_t status);

// The failure of a call that ended with `status` (not 0): the text of the last
// error event (even when empty); else that of the last message event with a
// non-empty text; else "vossel op failed (status {status})".
vcs::VcsError last_event_message_or_code(std::span<const ::vossel::client::VosselEvent> events,
                                         std::int32_t status);

}  // namespace tw2::vossel
