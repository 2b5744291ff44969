#pragma once
// The login service (morrane_kvt.KvtAuthApi): a sign-in session is approved
// at once, so GetAuthSession answers its user token on the first poll: a JWT
// of "host-user" whose root domain is 127.0.0.1 (noted as issued, for the
// "issued" token requirement of the fault book). Exchanges answer opaque
// tokens made from what they were given, but a signed-in user's login token
// buys a JWT of theirs for the resources (noted as issued too). Tokens are
// valid for an hour
// ("expires_at" in seconds since the Unix epoch).
//
// Approval by a person (POST /_control/login/on_page {"on": true}): each
// new session waits, its GetAuthSession answering no token, until its login
// page ("<base>/login/<session code>", the address StartAuthSession gives)
// is answered as a browser does: GET shows the form, POST (form: user,
// decision "approve" | "deny") approves it for that user, whose JWT then
// names them, or denies it (GetAuthSession: PERMISSION_DENIED).

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "grpc_common/fault_book.hpp"
#include "kvt_auth.grpc.pb.h"

namespace httplib {
class Server;
}

namespace vossel_host {

class LoginService final : public morrane_kvt::KvtAuthApi::Service {
 public:
  LoginService(FaultBook& faults, std::string base_url) : faults_(faults), base_url_(std::move(base_url)) {}
  // The login pages and the control endpoint, on the host's HTTPS server.
  void mount(httplib::Server& server);

  grpc::Status StartAuthSession(grpc::ServerContext*, const morrane_kvt::StartAuthSessionRequest*,
                                morrane_kvt::StartAuthSessionResponse*) override;
  grpc::Status GetAuthSession(grpc::ServerContext*, const morrane_kvt::GetAuthSessionRequest*,
                              morrane_kvt::GetAuthSessionResponse*) override;
  grpc::Status ExchangeExternalTokenForUserToken(grpc::ServerContext*,
                                                 const morrane_kvt::ExchangeExternalTokenForUserTokenRequest*,
                                                 morrane_kvt::ExchangeExternalTokenForUserTokenResponse*) override;
  grpc::Status ExchangeUserTokenForMultiresourceToken(
      grpc::ServerContext*, const morrane_kvt::ExchangeUserTokenForMultiresourceTokenRequest*,
      morrane_kvt::ExchangeUserTokenForMultiresourceTokenResponse*) override;

 private:
  // A JWT of `user` with `extra` claims, noted as issued.
  std::string issue_jwt(const std::string& user, const nlohmann::json& extra);

  // A session waiting for its page: empty user while pending.
  struct PageSession {
    std::string user;
    bool denied = false;
  };

  FaultBook& faults_;
  std::string base_url_;
  std::atomic<std::uint64_t> sessions_{1};
  std::atomic<std::uint64_t> exchanges_{1};
  std::mutex mutex_;
  bool on_page_ = false;                       // guarded by mutex_
  std::map<std::string, PageSession> waiting_;  // session code -> its answer; guarded by mutex_
};

}  // namespace vossel_host
