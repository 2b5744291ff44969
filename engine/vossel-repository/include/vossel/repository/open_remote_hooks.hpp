#pragma once
// What the repository open needs of the connection layer, which sits above
// this library (the client interface wires it): the identity a remote's
// connection signs in as, a storage session for the mutable store's item
// upgrade, and the metadata address the server records for a repository. Both reuse the connections and tokens that layer already
// keeps; neither opens a cache of its own here.
//
// Without installed hooks no remote is reachable from the open: the
// identity stays unset and an upgrade that needs the remote fails as having
// no connection.
//
// Thread-safe: installing and reading take one mutex, never held while a
// hook runs.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/repository/instance_files.hpp"
#include "vossel/session/storage_transport.hpp"

namespace vossel::repository {

// A connection to a repository's remote as the open uses it.
struct RemoteLink {
  std::shared_ptr<session::StorageSession> session;  // never null
  std::string remote;                                // the address it reached
  std::string identity;                              // signed in as; empty: none
};

struct OpenRemoteHooks {
  // The identity the connection for (`remote`, `repository`) signed in as
  // (empty: none), reusing an open connection; a failure to connect is the
  // error.
  std::function<asio::awaitable<std::expected<std::string, error_set::TransportError>>(std::string remote,
                                                                                      RepositoryId repository)>
      signed_in_identity;
  // A storage session to `remote` for `repository`, acting as the call's
  // identity; a failure to connect is the error.
  std::function<asio::awaitable<std::expected<RemoteLink, error_set::TransportError>>(std::string remote,
                                                                                     RepositoryId repository)>
      connect_storage;
  // The metadata address the repository service of `remote` records for
  // `repository`; a failure to connect or ask is the error.
  std::function<asio::awaitable<std::expected<std::array<std::uint8_t, 32>, error_set::TransportError>>(
      std::string remote, RepositoryId repository)>
      repository_metadata;
};

// Replaces the process's hooks (a default-built record removes them) and
// gives the previous ones back.
OpenRemoteHooks install_open_remote_hooks(OpenRemoteHooks hooks);
// A copy of the installed hooks; empty functions when none are installed.
OpenRemoteHooks open_remote_hooks();

}  // namespace vossel::repository
