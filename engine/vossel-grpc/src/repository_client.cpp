#include "vossel/grpc/repository_client.hpp"

#include "repository.grpc.pb.h"
#include "service_frame.hpp"

namespace vossel::grpc {

namespace {

namespace repopb = ::vossel::repository::v1;
constexpr std::string_view kRepositoryTarget = "vossel_transport::grpc::repository_client";
using service::bytes_into_hash32;
using service::bytes_into_id16;
using service::wire_bytes;
using wire::remote_repository_from_message;

struct CollectedRepositories {
  std::vector<RemoteRepository> repositories;
};

class GrpcRepositoryClient final : public RepositoryServiceClient {
 public:
  GrpcRepositoryClient(std::unique_ptr<ClientState> state, ServiceClientOptions options)
      : state_(std::move(state)), options_(std::move(options)) {}

  asio::awaitable<TransportResult<RemoteRepository>> repository_create(storage::Id16 id, std::string name,
                                                                       std::string description,
                                                                       storage::Id16 default_branch_id,
                                                                       std::string default_branch_name,
                                                                       std::string creator) override {
    repopb::RepositoryCreateRequest request;
    request.set_id(wire_bytes(id));
    request.set_name(name);
    request.set_description(description);
    request.set_default_branch_id(wire_bytes(default_branch_id));
    request.set_default_branch_name(default_branch_name);
    request.set_creator(creator);
    service::ResentCreate resent;
    auto options = quiet_call(*state_, "RepositoryCreate", false);
    service::watch_resent_create(options, resent);
    auto answer = co_await call_with_reconnect<repopb::RepositoryService, repopb::RepositoryCreateRequest,
                                               repopb::RepositoryCreateResponse>(
        *state_, request, UnaryMethod{"RepositoryCreate"}, std::move(options));
    if (!answer && resent.met_existing) {
      // Our id under our name is the repository the lost answer would have named.
      auto own = co_await repository_get(id, std::nullopt);
      if (own && own->id == id && own->name == name) co_return std::move(*own);
    }
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!answer->has_repository())
      co_return std::unexpected(other_error("RepositoryCreate response missing repository"));
    co_return remote_repository_from_message(answer->repository());
  }

  asio::awaitable<TransportResult<void>> repository_delete(storage::Id16 id) override {
    repopb::RepositoryDeleteRequest request;
    request.set_repository_id(wire_bytes(id));
    auto answer =
        co_await per_repository<repopb::RepositoryDeleteRequest, repopb::RepositoryDeleteResponse>(id, request, "RepositoryDelete");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return TransportResult<void>{};
  }

  asio::awaitable<TransportResult<RemoteRepository>> repository_get(std::optional<storage::Id16> id,
                                                                    std::optional<std::string> name) override {
    if (!id && !name) co_return std::unexpected(other_error("query: No query parameters specified"));
    repopb::RepositoryGetRequest request;
    if (id)
      request.set_id(wire_bytes(*id));
    else
      request.set_name(*name);
    auto answer = co_await unary<repopb::RepositoryGetRequest, repopb::RepositoryGetResponse>(
        *state_, request,
        UnaryMethod{"RepositoryGet"},
        "RepositoryGet");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!answer->has_repository()) co_return std::unexpected(TransportError::make(error_set::NotFound{}));
    co_return remote_repository_from_message(answer->repository());
  }

  asio::awaitable<TransportResult<std::vector<RemoteRepository>>> repository_list() override {
    repopb::RepositoryListRequest request;
    auto listed = co_await call_with_reconnect<repopb::RepositoryService, repopb::RepositoryListRequest,
                                               CollectedRepositories>(
        *state_, request,
        // The attempt holds the state's lock: its channel stays.
        [state = state_.get()](auto*, ::grpc::ClientContext* c, const repopb::RepositoryListRequest* req,
                               CollectedRepositories* out, auto done) {
          auto* reader = new service::StreamReader<repopb::RepositoryListRequest, repopb::RepositoryListResponse>(
              c,
              [out](const repopb::RepositoryListResponse& message) {
                if (message.has_repository())
                  out->repositories.push_back(remote_repository_from_message(message.repository()));
                return true;
              },
              std::move(done));
          reader->begin(state->handle->channel, "/vossel.repository.v1.RepositoryService/RepositoryList", *req);
        },
        quiet_call(*state_, "RepositoryList"));
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return std::move(listed->repositories);
  }

  asio::awaitable<TransportResult<storage::Hash32>> repository_metadata_get(storage::Id16 id) override {
    repopb::RepositoryMetadataGetRequest request;
    request.set_repository_id(wire_bytes(id));
    auto answer = co_await per_repository<repopb::RepositoryMetadataGetRequest, repopb::RepositoryMetadataGetResponse>(
        id, request, "RepositoryMetadataGet");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return bytes_into_hash32(answer->metadata());
  }

  asio::awaitable<TransportResult<RepositoryMetadataSetOutcome>> repository_metadata_set(
      storage::Id16 id, storage::Hash32 expected, storage::Hash32 new_metadata) override {
    repopb::RepositoryMetadataSetRequest request;
    request.set_repository_id(wire_bytes(id));
    request.set_expected_metadata(wire_bytes(expected));
    request.set_new_metadata(wire_bytes(new_metadata));
    auto answer = co_await per_repository<repopb::RepositoryMetadataSetRequest, repopb::RepositoryMetadataSetResponse>(
        id, request, "RepositoryMetadataSet");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // An empty answer tells nothing was stored; zeros in its place would
    // read as applied when the new metadata was zeros too.
    RepositoryMetadataSetOutcome out;
    out.metadata = bytes_into_hash32(answer->metadata());
    out.applied = answer->metadata().size() >= 32 && out.metadata == new_metadata;
    co_return out;
  }

 private:
  // The client writes no information lines of its own.
  static CallOptions quiet_call(const ClientState& state, std::string_view method, bool idempotent = true) {
    auto options = service::service_call(state, method, "", idempotent);
    options.quiet = true;
    return options;
  }

  template <class Request, class Response, class Invoke>
  asio::awaitable<TransportResult<Response>> unary(ClientState& state, const Request& request, Invoke invoke,
                                                   std::string_view method, bool idempotent = true) {
    co_return co_await call_with_reconnect<repopb::RepositoryService, Request, Response>(
        state, request, std::move(invoke), quiet_call(state, method, idempotent));
  }

  // A per-repository call: for an "oidc+" server on a state of its own with
  // that repository's routing keys and, per attempt, its token; else on the
  // shared state.
  template <class Request, class Response>
  asio::awaitable<TransportResult<Response>> per_repository(const storage::Id16& repository, const Request& request,
                                                            const char* method) {
    if (!options_.server.starts_with("oidc+"))
      co_return co_await unary<Request, Response>(*state_, request, UnaryMethod{method}, method);
    ClientState state;
    state.channel = state_->channel;
    state.handle = state_->channel->current();
    state.repository = repository;
    state.log_target = state_->log_target;
    state.shared = state_.get();
    state.before_attempt = [this, &state, repository] { return take_attempt_authorization(state, repository); };
    co_return co_await unary<Request, Response>(state, request, UnaryMethod{method}, method);
  }

  // The token of one attempt: the last attempt's is let go first, so that a
  // token nobody else holds is obtained afresh after a reconnect.
  asio::awaitable<TransportResult<void>> take_attempt_authorization(ClientState& state, storage::Id16 repository) {
    state.authorization.reset();
    auto authorization = co_await service::authorization_for(state.channel, options_, repository);
    if (!authorization) co_return std::unexpected(std::move(authorization.error()));
    state.authorization = std::move(*authorization);
    co_return TransportResult<void>{};
  }

  std::shared_ptr<ClientState> state_;
  ServiceClientOptions options_;
};

}  // namespace

asio::awaitable<TransportResult<std::shared_ptr<RepositoryServiceClient>>> connect_repository_client(
    ServiceClientOptions options) {
  // The client is bound to no repository: `obtain` serves the all-zero one
  // and `obtain_for` every repository a call names, whatever the caller left
  // in `repository`.
  options.repository = storage::Id16{};
  auto state = co_await service::open_client_state(options, storage::Id16{}, kRepositoryTarget);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return std::make_shared<GrpcRepositoryClient>(std::move(*state), std::move(options));
}

}  // namespace vossel::grpc
