#pragma once
// The desktop's Vossel sign-in state: which servers run an authentication
// service, whether a token is fresh, for which identity a login was already
// offered, and the interactive login through the browser.
//
// Locking: `cache_mutex_` ("vossel auth cache"), `memo_mutex_` ("vossel
// login memo") and `advertised_mutex_` ("vossel auth advertised") each guard
// one field; no two are held together and none across an engine or network
// call. The locks do not poison: a failed holder unlocks on unwinding.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tw2::commands {

// One event of an interactive sign-in, copied out of the engine's record.
struct LoginEvent {
  enum class Kind : std::int32_t { Error = 1, Complete = 2, LoginPage = 7, Identity = 8 };
  std::int32_t kind = 0;
  std::string text;     // error message (1), login page address (7), user id (8)
  std::int32_t code = 0;  // completion code (2); 0: the sign-in completed
  std::string user_code;  // the code to type on the login page (7); empty: none
};

// What the desktop needs of the engine's sign-in side. Thread-safe.
class VosselAuthEngine {
 public:
  virtual ~VosselAuthEngine() = default;
  // The engine-facing server address of a remote (plain paths become file URLs).
  virtual std::string server_address(const std::string& remote) = 0;
  // Whether the server's environment names an authentication service.
  virtual std::expected<bool, std::string> probe_auth_service(const std::string& remote) = 0;
  virtual bool has_identity(const std::string& remote) = 0;
  // The identity whose token is still valid, if the token store holds one.
  virtual std::optional<std::string> held_identity(const std::string& remote) = 0;
  // Runs the sign-in; `on_event` is called from the engine's threads.
  virtual std::int32_t interactive_login(const std::string& remote,
                                         const std::function<void(const LoginEvent&)>& on_event) = 0;
};

enum class AuthAdvertisement { NoAuth, Auth, Unreachable };
enum class LoginOfferMode : std::uint8_t { IfNoIdentity = 0, AfterRefusal = 1, Always = 2 };

struct CachedVosselToken {
  std::string account_user;
  std::int64_t expires_at = 0;  // seconds since the epoch
};

inline constexpr std::string_view kNoAccountText = "this build has no Tarnwick account to mint a Vossel token from";

class VosselAuthState {
 public:
  using Emit = std::function<void(const std::string& event, const nlohmann::json& payload)>;
  // Opens a web address in the user's browser.
  using OpenUrl = std::function<std::expected<void, std::string>(const std::string& url)>;
  VosselAuthState(std::shared_ptr<VosselAuthEngine> engine, Emit emit, OpenUrl open_url);

  AuthAdvertisement check_auth_advertised(const std::string& remote);
  // Success: whether a token was minted (never in this build).
  std::expected<bool, std::string> ensure_fresh(const std::string& remote, bool force);
  std::optional<std::string> read_vossel_auth_cache() const;
  // For builds that mint tokens (and tests).
  void store_token(CachedVosselToken token);
  bool record_login_offer(const std::string& server, const std::optional<std::string>& identity);
  bool login_was_offered(const std::string& server) const;
  // `vossel_needs_login`: the server does auth and no identity is held, or a
  // login was offered for the one it refuses.
  bool needs_login(const std::string& remote);
  // The identity whose token for the remote's server is still valid.
  std::optional<std::string> held_identity(const std::string& remote) { return engine_->held_identity(remote); }
  // Success: true when an interactive sign-in ran and succeeded.
  std::expected<bool, std::string> offer_vossel_login(const std::string& remote, LoginOfferMode mode);

 private:
  std::shared_ptr<VosselAuthEngine> engine_;
  Emit emit_;
  OpenUrl open_url_;
  mutable std::mutex cache_mutex_;
  std::optional<CachedVosselToken> token_cache_;
  mutable std::mutex memo_mutex_;
  std::map<std::string, std::string> login_memo_;
  mutable std::mutex advertised_mutex_;
  std::map<std::string, bool> advertised_;
};

// Only https addresses, and http to this machine, are opened in the browser:
// the address comes from a server.
bool is_openable_login_url(std::string_view url);

}  // namespace tw2::commands
