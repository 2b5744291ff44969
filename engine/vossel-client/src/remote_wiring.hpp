#pragma once
// A repository's way to its server as the client's calls wire it (private):
// the revision service (one client per repository and identity, built on
// first use) and a storage session of the remote URL; the server's
// repository creation for a new repository. A remote is resolved to its
// protocol by the remote registry before anything is asked of it: a text
// that is no URL fails with "remote {} is invalid", a scheme no protocol
// serves (among them "file") with "protocol {} was not recognized" inside it.
//
// Every call carries the token of the calling call's identity
// (request_auth.hpp).

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vossel/branch/repository_handle.hpp"
#include "vossel/branch_push/push_target.hpp"
#include "vossel/grpc/environment_client.hpp"
#include "vossel/grpc/service_client.hpp"
#include "vossel/repository/create.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/session/storage_transport.hpp"

namespace vossel::client::detail {

// Whether a repository with this remote URL has a server to go to: any
// non-empty URL but the local placeholder, a "vossel", "vossels", "kvt" or
// "kvts" address (or one without "://", a "vossels" one) on the host
// "localhost", which repositories made without a server carry. "grpc" and
// "grpcs" remotes are reached directly; the other storage schemes through
// the endpoints their environment service advertises, storage over QUIC
// unless it advertises a gRPC storage; "vossel-unix" ones as
// unix_socket_remote says. A URL no protocol serves fails when it is
// resolved (service_address).
bool reachable_remote(const std::string& remote_url);

// Whether the URL's scheme is "vossel-unix": its services are reached over
// gRPC at the endpoints its environment advertises (asked at its host and
// port, in the clear), its storage always through the machine server's
// storage socket that VOSSEL_UDS_SOCKET names.
bool unix_socket_remote(const std::string& remote_url);

// Whether the URL's scheme is "grpc" or "grpcs".
bool grpc_remote(const std::string& remote_url);

// `remote_url`, with "vossels://" put in front when it has no "://".
std::string transport_address(const std::string& remote_url);

enum class RemoteService { Revision, Storage, Repository, Notification, Lock };

// The address of a service of the remote: a "grpc" or "grpcs" remote itself;
// else the URL its environment advertises, the remote's address when it
// advertises none. Fails with the resolution's error ("remote {} is
// invalid"), or the environment's (with the context "connect: {}" or
// "failed to get environment config"). Behind a remote that authenticates
// the server every advertised endpoint must too (tokens never move to a
// server in the clear): else "connecting to the {} endpoint {} advertised by
// {}, which does not authenticate the server". A server that does not offer
// the calling call's auth mode fails with "auth mode '{}': the server
// advertises no OIDC issuer" / "... no gRPC auth service". The environment
// is asked once (remote_environment).
asio::awaitable<grpc::TransportResult<std::string>> service_address(std::string remote_url, RemoteService service);

// The options of a gRPC service client of `service` ("revision",
// "notification", ...) at `url` for `repository` (all zero: none).
grpc::ServiceClientOptions service_options(const std::string& url, const ::vossel::storage::Id16& repository,
                                           std::string service);

// Where the notification service of a remote is reached: the
// `notification_url` its environment service advertises (asked over gRPC at
// the remote's address; an address without "://" is a "vossels://" one),
// else the remote itself for a "grpc" or "grpcs" remote. None when the
// environment cannot be read for a remote of another scheme; a refused sign-in
// is no outage: it fails, in the sign-in's own kind. Fails like
// service_address when an advertised endpoint does not authenticate the
// server behind a remote that does, or the call's auth mode is not offered.
asio::awaitable<grpc::TransportResult<std::optional<std::string>>> notification_endpoint(std::string remote_url);

// The environment of the server of `remote_url` as the connects to it got
// it: asked once and kept for the process (until a storage connect there
// fails). Fails with the resolution's or the environment's error.
asio::awaitable<grpc::TransportResult<grpc::EnvironmentConfig>> remote_environment(std::string remote_url);
// Forgets what was kept for the server of `remote_url` (a storage connect
// there failed): the next connect asks it anew.
void forget_remote_settings(const std::string& remote_url);

// The branch code's view of `repository` with its remote: the revision
// service behind `connect` and, when a storage session opens, the store
// access carrying it (an access without one keeps the failure for the reads
// and uploads that need it). A repository without a reachable remote gets
// the handle without one.
asio::awaitable<::vossel::branch::SharedRepository> connected_branch_handle(const vossel::repository::Repository& repository);

// The repository with its store access carrying the storage session of its
// remote (the repository itself when it has no reachable remote).
asio::awaitable<vossel::repository::SharedRepository> with_remote_storage(
    vossel::repository::SharedRepository repository);

// The same with a session opened on the first read the local store cannot
// serve: a state whose header is held locally may still lack the blocks
// below it (a history walk caches headers alone), and most such reads never
// need the server. A failed opening fails each read that needed it.
vossel::repository::SharedRepository with_remote_storage_on_demand(vossel::repository::SharedRepository repository);

// The session behind that: `open` runs on the first request and again on
// each later one until it succeeds once; its session then serves them all.
// One opening runs at a time; requests that arrive meanwhile wait for it.
// A failure is kept and fails every later request without a new opening,
// but for a store asking to slow down, after which the next request tries
// anew. `url` names the remote in logs.
using StorageSessionOpener =
    std::function<asio::awaitable<grpc::TransportResult<std::shared_ptr<session::StorageSession>>>()>;
std::shared_ptr<session::StorageSession> on_demand_storage_session(std::string url, StorageSessionOpener open);

// Another repository kept in `repository`'s stores under `id` (a layer's or
// a link's) beside `main`, the branch code's view of `repository`: with a
// storage session of its own for `id` when `repository` has a reachable
// remote, since a session serves the one repository it was started for.
asio::awaitable<::vossel::branch::SharedRepository> beside_branch_handle(const vossel::repository::Repository& repository,
                                                                       const ::vossel::branch::RepositoryHandle& main,
                                                                       ::vossel::storage::Id16 id);

// The push's services: the default branch from the repository's metadata,
// its layers (each at the revision it shows) and the repositories its links
// pin, each beside the repository.
branch_push::PushServices push_services_of(vossel::repository::SharedRepository repository);

// The revision service of the remote, for callers that hold only a handle.
::vossel::branch::RepositoryHandle::RemoteConnector remote_connector_of(const vossel::repository::Repository& repository);

// The same for a remote URL (none, or one of another scheme: empty).
::vossel::branch::RepositoryHandle::RemoteConnector remote_connector_for_url(const std::optional<std::string>& url);

// The same for the repository at `absolute` as its configuration names its
// remote, before the call opens it; empty without one (or when the
// configuration cannot be read, which the call's own open reports).
asio::awaitable<::vossel::branch::RepositoryHandle::RemoteConnector> configured_connector(
    const std::filesystem::path& absolute);

// The shared revision-service connection of a reachable remote URL.
std::shared_ptr<service_client::RemoteConnection> remote_connection_for_url(const std::string& url);

// A new storage session to the remote for `repository`, acting as the
// calling call's identity, or as `identity`.
asio::awaitable<service_client::TransportResult<std::shared_ptr<session::StorageSession>>> open_remote_storage_session(
    std::string url, service_client::RepositoryId repository);
asio::awaitable<service_client::TransportResult<std::shared_ptr<session::StorageSession>>> open_remote_storage_session_as(
    std::string url, service_client::RepositoryId repository, std::string identity);

// Installs, once per process, the repository open's way to a remote
// (open_remote_hooks.hpp): the identity signed_in_identity finds, and a
// storage session acting as the calling call's identity. Remotes this
// library does not reach answer `NoRemote`.
void install_repository_open_hooks();

// The connection a new repository is created on its server through (the
// repository service's create), acting as the call's identity or the
// signed-in one; remotes this library does not reach are `NotConnected`.
vossel::repository::RemoteRepositoryConnector remote_repository_connector();

}  // namespace vossel::client::detail
