/*
 * Tries the two identities already in memory before asking the remote, so the coroutine suspends
 * only when neither names anybody and the call may go out; each branch ends in its own return, and
 * no path reports an error.
 */
#include "repository/open_identity.hpp"

#include "vossel/base/log_sink.hpp"
#include "vossel/repository/open_remote_hooks.hpp"

namespace vossel::repository {

asio::awaitable<SettledIdentity> settle_open_identity(const storage::ExecutionContext* context,
                                                      const config::RepositoryConfig& config,
                                                      const RepositoryId& repository, AccessMode mode) {
  constexpr const char* kTarget = "vossel_revision::repository";
  // An identity that is set but empty counts as not given: with a configured "ana" the call then
  // settles on "ana", with save false.
  if (context && context->given_identity && !context->given_identity->empty()) {
    VOSSEL_LOG(base::kLogInfo, kTarget, "Using given identity: " + *context->given_identity);
    co_return SettledIdentity{context->given_identity, false};
  }
  if (config.identity && !config.identity->empty()) {
    VOSSEL_LOG(base::kLogInfo, kTarget, "Using repository config identity: " + *config.identity);
    co_return SettledIdentity{config.identity, false};
  }
  const bool local = context && (context->local_only || context->stay_local);
  if (local || !config.remote_url || config.remote_url->empty()) co_return SettledIdentity{};
  // A copy, so the hook called below stays alive in this frame across the await even if others are
  // installed meanwhile.
  auto hooks = open_remote_hooks();
  if (!hooks.signed_in_identity) co_return SettledIdentity{};
  // Named awaitables, never temporaries inside a co_await: g++ 12 may
  // destroy those twice.
  auto asking = hooks.signed_in_identity(*config.remote_url, repository);
  auto signed_in = co_await std::move(asking);
  if (!signed_in || signed_in->empty()) co_return SettledIdentity{};
  VOSSEL_LOG(base::kLogInfo, kTarget, "Using cached auth identity: " + *signed_in);
  const bool dry_run = context && context->dry_run;
  co_return SettledIdentity{*signed_in, mode == AccessMode::Write && !dry_run};
}

}  // namespace vossel::repository
