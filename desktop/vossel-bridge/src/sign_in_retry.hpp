#pragma once
// A blocking engine step of an open project that talks to the server, run
// under the service's sign-in retry: a token is made sure of first (or the
// user signs in), a refusal for the sign-in renews it (or offers a login)
// and the step runs once more, and a failure that comes of the sign-in or
// the server is worded for the user ("Not signed in to Vossel at {}. Sign in
// and try again.", "Could not reach the Vossel server at {}.").

#include <expected>
#include <functional>

#include "project_service.hpp"
#include "run_sync.hpp"
#include "tw2/vossel_service/sign_in_retry.hpp"

namespace tw2::vossel_bridge {

namespace sign_in_retry_detail {
template <class T>
asio::awaitable<std::expected<T, vcs::VcsError>> run_step(const std::function<std::expected<T, vcs::VcsError>()>* step) {
  co_return (*step)();
}
}  // namespace sign_in_retry_detail

// Runs on the calling thread; the step at most twice.
template <class T>
std::expected<T, vcs::VcsError> with_sign_in_retry(BridgeProjectService& project, vossel_service::RetryInstance instance,
                                                   std::function<std::expected<T, vcs::VcsError>()> step) {
  auto queries = project.service().sign_in_queries();
  if (!queries) return std::unexpected(vcs::VcsError::internal("vossel: the project has no sign-in queries"));
  vossel_service::EngineOperation<T> attempt = [step = &step] { return sign_in_retry_detail::run_step<T>(step); };
  return run_to_end(vossel_service::retry_after_auth_refresh<T>(project.service(), *queries, instance, attempt));
}

}  // namespace tw2::vossel_bridge
