/*
 * Builds the state that a service client works on: a channel to the service, its current handle,
 * and the authorization of one repository. open_client_state connects first and then asks
 * authorization_for, which picks the sign-in callbacks and fetches the context under a key; a
 * failure of either step ends the build with its error.
 */
#include "service_frame.hpp"

#include "vossel/base/context_settings.hpp"

namespace vossel::grpc::service {

asio::awaitable<TransportResult<std::shared_ptr<AuthorizationContext>>> authorization_for(const std::shared_ptr<SharedChannel>& channel,
                                                                         const ServiceClientOptions& options,
                                                                         const storage::Id16& repository) {
  ObtainAuthorization obtain = options.obtain;
  ForgetRefusedAuthorization forget = options.forget_refused;
  // A repository other than the options' own gets its own callbacks. Without forget_refused_for
  // the forget callback is left empty; the general one belongs to the options' repository and
  // would forget the wrong sign-in.
  if (repository != options.repository && options.obtain_for) {
    obtain = options.obtain_for(repository);
    forget = options.forget_refused_for ? options.forget_refused_for(repository) : ForgetRefusedAuthorization();
  }
  // No sign-in is a success with a null context, not an error.
  if (!obtain) co_return std::shared_ptr<AuthorizationContext>();
  // As the caller's execution context sees it: two calls of one process with
  // different token stores must not share a token.
  AuthorizationKey key{options.server, options.service, hex_of(repository), options.has_credentials,
                       base::lookup_execution_context_value(base::kAuthPathSetting)};
  co_return co_await get_or_create_authorization(channel, key, std::move(obtain), std::move(forget));
}

asio::awaitable<TransportResult<std::unique_ptr<ClientState>>> open_client_state(const ServiceClientOptions& options,
                                                                                 const storage::Id16& repository,
                                                                                 std::string_view log_target) {
  auto channel = co_await get_or_connect_channel(options.service_url, true);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  auto state = std::make_unique<ClientState>();
  // Read before the next line moves the channel pointer away.
  state->handle = (*channel)->current();
  state->channel = std::move(*channel);
  state->repository = repository;
  state->log_target = std::string(log_target);
  // Without its context a client that signs in would send calls without a
  // token; it is not built.
  auto authorization = co_await authorization_for(state->channel, options, repository);
  if (!authorization) co_return std::unexpected(std::move(authorization.error()));
  state->authorization = std::move(*authorization);
  co_return state;
}

}  // namespace vossel::grpc::service
