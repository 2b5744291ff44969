#include "vossel/auth/async.hpp"

#include <functional>

#include "vossel/auth/request_task.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::auth {
namespace {

TransportError task_failed(const std::string& why) { return transport_message("the authentication task failed: " + why); }

}  // namespace

asio::awaitable<StoreResult<SealingKey>> co_token_encryption_key() {
  std::move_only_function<StoreResult<SealingKey>()> work = [] { return token_encryption_key(); };
  auto task = co_run_request_task<StoreResult<SealingKey>>(std::move(work));
  auto r = co_await std::move(task);
  if (!r) co_return std::unexpected(store_message("the authentication task failed: " + r.error()));
  co_return std::move(*r);
}

asio::awaitable<RequestTokens> co_resolve_request_tokens(PartitionId repository, std::string host, std::string identity,
                                                         std::string supplied_identity_token,
                                                         std::string supplied_access_token, AuthSettings settings) {
  std::move_only_function<RequestTokens()> work = [=] {
    return resolve_request_tokens(repository, host, identity, supplied_identity_token, supplied_access_token, settings);
  };
  auto task = co_run_request_task<RequestTokens>(std::move(work));
  auto r = co_await std::move(task);
  if (!r) {
    RequestTokens failed;
    failed.exchange_error = task_failed(r.error());
    co_return failed;
  }
  co_return std::move(*r);
}

asio::awaitable<RequestCredentials> co_request_credentials(PartitionId repository, std::string host,
                                                           std::string identity, std::string supplied_identity_token,
                                                           std::string supplied_access_token, AuthSettings settings) {
  std::move_only_function<RequestCredentials()> work = [=] {
    return request_credentials(repository, host, identity, supplied_identity_token, supplied_access_token, settings);
  };
  auto task = co_run_request_task<RequestCredentials>(std::move(work));
  auto r = co_await std::move(task);
  co_return r ? std::move(*r) : RequestCredentials{};
}

asio::awaitable<TransportResult<std::string>> co_exchange_for_repository_token(
    std::string host, AuthSettings settings, std::string identity, std::string supplied_login_token,
    std::string supplied_access_token, PartitionId repository) {
  std::move_only_function<TransportResult<std::string>()> work = [=] {
    return exchange_for_repository_token(host, settings, identity, supplied_login_token, supplied_access_token,
                                         repository);
  };
  auto task = co_run_request_task<TransportResult<std::string>>(std::move(work));
  auto r = co_await std::move(task);
  if (!r) co_return std::unexpected(task_failed(r.error()));
  co_return std::move(*r);
}

asio::awaitable<void> co_remove_refused_token(AuthSettings settings, std::string identity, std::string host,
                                              std::string supplied_login_token, PartitionId repository,
                                              std::string refused_token) {
  std::move_only_function<bool()> work = [=] {
    remove_refused_token(settings, identity, host, supplied_login_token, repository, refused_token);
    return true;
  };
  auto task = co_run_request_task<bool>(std::move(work));
  auto r = co_await std::move(task);
  (void)r;
}

}  // namespace vossel::auth
