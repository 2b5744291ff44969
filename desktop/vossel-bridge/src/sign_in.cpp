/*
 * Turns the engine's sign-in events into the login events the commands read, and answers whether a
 * remote offers sign-in and who is signed in. An interactive login wraps the caller's callback in
 * forward_login_event, starts the engine call and waits for its status. The class keeps no state
 * of its own, so each answer is asked of the engine afresh.
 */
#include "sign_in.hpp"

#include "tw2/vossel/shared.hpp"
#include "vossel/client/auth.hpp"

namespace tw2::vossel_bridge {

namespace client = ::vossel::client;
using commands::LoginEvent;

// One event in gives at most two out, and an event of another type gives none. A completion with
// status 5 and a message that is not ok sends Error, then Complete with 5; the other kinds carry 0
// as status.
void forward_login_event(const client::VosselEvent& event, const std::function<void(const LoginEvent&)>& on_event) {
  if (!on_event) return;
  if (const auto* page = event.payload_as<client::auth::VosselSignInAddressEvent>()) {
    on_event(LoginEvent{static_cast<std::int32_t>(LoginEvent::Kind::LoginPage), page->address, 0, page->user_code});
  } else if (const auto* who = event.payload_as<client::auth::VosselSignInIdentityEvent>()) {
    on_event(LoginEvent{static_cast<std::int32_t>(LoginEvent::Kind::Identity), who->identity, 0, {}});
  } else if (const auto* done = client::completion_of(event)) {
    // The engine reports a failure only in its completion: its message, when
    // it has one, is the sign-in's error.
    if (!done->ok() && done->message)
      on_event(LoginEvent{static_cast<std::int32_t>(LoginEvent::Kind::Error), *done->message, 0, {}});
    on_event(LoginEvent{static_cast<std::int32_t>(LoginEvent::Kind::Complete), {}, done->status, {}});
  }
}

std::string BridgeSignIn::server_address(const std::string& remote) {
  return tw2::vossel::build_interface_remote_url(remote);
}

std::expected<bool, std::string> BridgeSignIn::probe_auth_service(const std::string& remote) {
  return client::auth::remote_offers_sign_in(server_address(remote));
}

// Derived from held_identity so the two answers cannot disagree.
bool BridgeSignIn::has_identity(const std::string& remote) { return held_identity(remote).has_value(); }

std::optional<std::string> BridgeSignIn::held_identity(const std::string& remote) {
  return client::auth::current_identity_for_remote(client::globals_for(""), server_address(remote), 0);
}

std::int32_t BridgeSignIn::interactive_login(const std::string& remote,
                                             const std::function<void(const LoginEvent&)>& on_event) {
  // Captures the callback by copy, so the forwarder does not depend on the caller's reference.
  auto forward = [on_event](const client::VosselEvent& event) { forward_login_event(event, on_event); };
  client::VosselCall call = client::auth::sign_in_to_remote(client::globals_for(""), remote, forward);
  return call.wait();
}

}  // namespace tw2::vossel_bridge
