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
  ForgetRefusedAuthorization forget_refused;
};

}  // namespace vossel::grpc
