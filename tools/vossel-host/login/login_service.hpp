#pragma once
// The login service (morrane_kvt.KvtAuthApi): a sign-in session is approved
// at once, so GetAuthSession answers its user token on the first poll: a JWT
// of "host-user" whose root domain is 127.0.0.1 (noted as issued, for the
// "issued" token requirement of the fault book). Exchanges answer opaque
// tokens made from what they were given. Tokens are valid for an hour
// ("expires_at" in seconds since the Unix epoch).

#include <atomic>
#include <string>

#include "grpc_common/fault_book.hpp"
#include "kvt_auth.grpc.pb.h"

namespace vossel_host {

class LoginService final : public morrane_kvt::KvtAuthApi::Service {
 public:
  LoginService(FaultBook& faults, std::string base_url) : faults_(faults), base_url_(std::move(base_url)) {}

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
  FaultBook& faults_;
  std::string base_url_;
  std::atomic<std::uint64_t> sessions_{1};
  std::atomic<std::uint64_t> exchanges_{1};
};

}  // namespace vossel_host
