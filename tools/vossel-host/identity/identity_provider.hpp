#pragma once
// The identity provider: OpenID Connect discovery, device authorization, the
// token endpoint (device code, refresh, client credentials, token exchange)
// and revocation, issuing HS256 JWTs with the claims the engine reads.
//
// Control (JSON over the same server, under /_control/identity/):
//   POST config  {"token_lifetime": s, "rotate_refresh": b, "device": b,
//                 "revocation": b, "auth_methods": [..] | null,
//                 "issuer_override": "..", "http_token_endpoint": b,
//                 "interval": n, "root_domains": [..], "issued_token_type": "..",
//                 "device_expires_in": s}
//   POST device  {"pending": n, "slow_down": n, "then": "token" |
//                 "access_denied" | "expired_token"}
//   POST fault   {"endpoint": "discovery"|"device"|"token"|"revocation",
//                 "kind": "error"|"status"|"oversized"|"redirect"|"drop"|"echo"
//                 |"padded" (echo: answers `status` with the request's own
//                 body; padded: the normal answer, blank-padded to `size`),
//                 "status": n, "body": "..", "count": n (-1: always)}
//   POST reset   forgets faults and configuration (not issued tokens)
// A token exchange takes any subject token this provider signed.
// GET /_control/record lists what was received. Issuers "<base>/realm-<x>"
// each have a minimal document of their own.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/request_record.hpp"

namespace httplib {
class Server;
}

namespace vossel_host {

class IdentityProvider {
 public:
  // `state_file` keeps the signing secret and the refresh tokens handed out,
  // so that a restart on the same folder honours what the last run issued,
  // as a provider that outlives its restarts does (empty: nothing kept).
  // Throws std::runtime_error for a state file that does not read back.
  IdentityProvider(RequestRecord& record, std::string base_url, std::filesystem::path state_file = {});
  // Adds the provider's routes to `server`.
  void mount(httplib::Server& server);
  const std::string& issuer() const { return base_url_; }

 private:
  struct Fault {
    std::string kind;
    int status = 400;
    std::string body;
    int count = 1;
    int size = 0;
  };
  struct DeviceSession {
    int pending = 0;
    int slow_down = 0;
    std::string then = "token";
    std::string user = "alice";
  };

  std::string issue_token(const std::string& user, const nlohmann::json& extra);
  nlohmann::json token_answer(const std::string& user, bool with_refresh);
  std::optional<Fault> take_fault(const std::string& endpoint);
  std::string signature(const std::string& signing) const;
  bool signed_here(const std::string& token) const;
  // Writes the secret and the refresh tokens to the state file; under mutex_.
  void save_locked();

  RequestRecord& record_;
  std::string base_url_;
  std::string secret_;
  std::mutex mutex_;
  nlohmann::json config_;
  nlohmann::json device_plan_;
  std::map<std::string, std::vector<Fault>> faults_;
  std::map<std::string, DeviceSession> sessions_;
  std::map<std::string, std::string> refresh_tokens_;  // refresh token -> user; guarded by mutex_
  std::filesystem::path state_file_;
  int counter_ = 0;
};

}  // namespace vossel_host
