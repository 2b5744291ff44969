#pragma once
// The front end's "auth-changed" event: on a sign-in, the installation's
// analytics history is tied to the signed-in person (an alias once per run,
// an identify on every sign-in); a sign-out changes nothing.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tw2::telemetry {
class Telemetry;
}

namespace tw2::vossel_service {

struct AuthChangedAccount {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
};

struct AuthChangedPayload {
  bool signed_in = false;
  std::optional<AuthChangedAccount> account;
};

// {"signedIn": bool, "account": {"sub", "email"?, "name"?} | null | absent},
// or the two values as a JSON array in this order. Other fields are ignored;
// a missing `signedIn` or `sub`, or a wrong type, gives none.
std::optional<AuthChangedPayload> parse_auth_changed_payload(const nlohmann::json& payload);
// The same from the event's text; also none for text that is not JSON,
// trailing text or a field named twice.
std::optional<AuthChangedPayload> parse_auth_changed_payload(std::string_view text);
// True when some object of the JSON text names a field twice.
bool names_a_field_twice(std::string_view text);

// What the listener keeps from its registration.
struct AuthChangedListener {
  std::string anonymous_id;      // the installation's analytics id
  std::shared_ptr<std::atomic<bool>> alias_sent = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<telemetry::Telemetry> client;  // none: no analytics
};

// Sends "$create_alias" (first sign-in of the run only; the flag is spent
// even when analytics is off) and "$identify" (each sign-in), and makes the
// account's `sub` the client's distinct id. Unparsable payloads are dropped
// without a message.
void handle_auth_changed(const AuthChangedListener& listener, const AuthChangedPayload& payload);
void handle_auth_changed(const AuthChangedListener& listener, std::string_view payload_text);

}  // namespace tw2::vossel_service
