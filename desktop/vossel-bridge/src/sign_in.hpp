#pragma once
// The desktop's sign-in state over the engine's public sign-in calls.

#include "tw2/commands/vossel_auth.hpp"

namespace tw2::vossel_bridge {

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
