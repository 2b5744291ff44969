#pragma once
// What the constructors of the service clients (revision, repository, lock,
// admin) take: the service URL and the parts of the authorization key.

#include <string>

#include "vossel/grpc/authorization.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::grpc {

struct ServiceClientOptions {
  std::string service_url;
  storage::Id16 repository{};  // the routing keys; all zeros sends none
  std::string server;          // identifies the server to the token source
  std::string service;         // the service part of the authorization key
  bool has_credentials = false;
  ObtainAuthorization obtain;  // null: no sign-in, calls carry no token
  // Forgets a token the service refused (null: a refused token is kept
  // until the next refresh, as for credentials the caller supplied).
  ForgetRefusedAuthorization forget_refused = {};
  // The token source and refusal hook for calls on another repository than
  // `repository` (an "oidc+" server's per-repository calls), so that their
  // tokens are obtained for that repository; null: `obtain` and
  // `forget_refused` serve those calls too.
  std::function<ObtainAuthorization(const storage::Id16&)> obtain_for = {};
  std::function<ForgetRefusedAuthorization(const storage::Id16&)> forget_refused_for = {};
};

}  // namespace vossel::grpc
