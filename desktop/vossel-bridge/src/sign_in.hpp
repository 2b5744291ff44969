#pragma once
// The desktop's sign-in state over the engine's public sign-in calls.

#include "tw2/commands/vossel_auth.hpp"
#include "vossel/client/call.hpp"

namespace tw2::vossel_bridge {

// Hands one engine event of a sign-in to `on_event` as the commands read it.
// A failed completion sends an error event first, but only when it carries a
// message: without one the commands must see no error event at all, which is
// how they tell a sign-in the person left unfinished.
void forward_login_event(const ::vossel::client::VosselEvent& event,
                         const std::function<void(const commands::LoginEvent&)>& on_event);

class BridgeSignIn final : public commands::VosselAuthEngine {
 public:
  std::string server_address(const std::string& remote) override;
  std::expected<bool, std::string> probe_auth_service(const std::string& remote) override;
  bool has_identity(const std::string& remote) override;
  std::optional<std::string> held_identity(const std::string& remote) override;
  std::int32_t interactive_login(const std::string& remote,
                                 const std::function<void(const commands::LoginEvent&)>& on_event) override;
};

}  // namespace tw2::vossel_bridge
