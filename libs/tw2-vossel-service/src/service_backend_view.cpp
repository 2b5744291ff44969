// The back end's view of the project for the steps that need the engine
// beyond the loads: the remote-heads refresh, the checkout preparation, the
// merge lookups and the sign-in refresh. The back end is blocking: each runs
// its coroutine to the end on the calling thread.

#include "tw2/vossel_service/branch_lookups.hpp"
#include "tw2/vossel_service/checkout_plan.hpp"
#include "tw2/vossel_service/load_providers.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/sign_in_retry.hpp"
#include "tw2/vossel_service/vossel_service.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

#include "run_to_end.hpp"

namespace tw2::vossel_service {
namespace {

// Every step that finds its engine calls absent answers with this internal error, which names the
// step.
vcs::VcsError engine_calls_missing(std::string_view step) {
  return vcs::VcsError::internal("vossel service: " + std::string(step) + " needs the project's engine calls");
}

// Only success or failure leaves this step; the plan itself is dropped with the frame. Taking
// `loads` by value keeps the providers alive until the awaited call ends, even if
// set_load_providers swaps them meanwhile.
asio::awaitable<std::expected<void, vcs::VcsError>> checkout_preparation(VosselService& service,
                                                                         std::shared_ptr<VosselLoadProviders> loads,
                                                                         std::string revision,
                                                                         vossel::LogScope scope) {
  auto plan = co_await service_checkout_action(service, *loads, std::move(revision), std::move(scope));
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  co_return std::expected<void, vcs::VcsError>{};
}

// The arguments are taken by value because an asio awaitable does not start until it is awaited or
// spawned. `lookups` stays in this frame until merge_source_head has finished with it.
asio::awaitable<std::expected<std::string, vcs::VcsError>> source_head_step(VosselService& service,
                                                                            std::shared_ptr<VosselProvider> provider,
                                                                            std::string source) {
  ProviderBranchLookups lookups(std::move(provider));
  auto head = co_await merge_source_head(service, lookups, std::move(source));
  co_return head;
}

// An error, an empty optional and a revision pass through as three separate outcomes, so a failed
// lookup is not mistaken for a missing merge base.
asio::awaitable<std::expected<std::optional<std::string>, vcs::VcsError>> merge_base_step(
    std::shared_ptr<VosselProvider> provider, std::string current, std::string source_head) {
  ProviderBranchLookups lookups(std::move(provider));
  auto base = co_await merge_base_revision(lookups, std::move(current), std::move(source_head));
  co_return base;
}

// `hook` must be non-null and hold a callable; refresh_sign_in checks both before it starts this
// step.
asio::awaitable<std::expected<void, std::string>> sign_in_refresh_step(std::shared_ptr<const AuthHook> hook) {
  auto refreshed = co_await (*hook)(true);
  if (!refreshed) co_return std::unexpected(refreshed.error().display());
  co_return std::expected<void, std::string>{};
}

}  // namespace

// Null pointers take the calls away again, and later steps then report them missing. Steps already
// running keep the copies they fetched. The mutex is the one that guards the load providers.
void VosselService::set_engine_calls(std::shared_ptr<VosselProvider> provider, std::shared_ptr<SignInQueries> queries) {
  std::lock_guard lock(providers_mutex_);
  provider_ = std::move(provider);
  queries_ = std::move(queries);
}

// Returns a shared copy so that callers use the engine after the lock is released; blocking engine
// work under providers_mutex_ would stall the other accessors.
std::shared_ptr<VosselProvider> VosselService::provider() const {
  std::lock_guard lock(providers_mutex_);
  return provider_;
}

std::shared_ptr<SignInQueries> VosselService::sign_in_queries() const {
  std::lock_guard lock(providers_mutex_);
  return queries_;
}

std::expected<void, vcs::VcsError> VosselService::refresh_remote_heads() {
  auto engine = provider();
  auto queries = sign_in_queries();
  if (!engine || !queries) return std::unexpected(engine_calls_missing("the remote-heads refresh"));
  // The listing made here runs on a separate pool and may go on after its time limit, so the
  // lister holds its own share of the engine and no reference to this frame.
  RemoteBranchLister lister = [engine] { return remote_branches_of(engine); };
  // The qualified name is needed because the member of the same name hides the free function.
  return run_to_end(vossel_service::refresh_remote_heads(*this, *queries, std::move(lister)));
}

// Depends on the load providers alone, so it can work before set_engine_calls has been called.
std::expected<void, vcs::VcsError> VosselService::checkout_action(const std::string& revision,
                                                                  const vossel::LogScope& scope) {
  auto loads = load_providers();
  if (!loads) return std::unexpected(engine_calls_missing("the checkout preparation"));
  return run_to_end(checkout_preparation(*this, std::move(loads), revision, scope));
}

std::expected<std::string, vcs::VcsError> VosselService::resolve_merge_source_head(const std::string& source_branch) {
  auto engine = provider();
  if (!engine) return std::unexpected(engine_calls_missing("the merge source lookup"));
  // Handing out `*this` by reference works because run_to_end does not return before the step has
  // ended.
  return run_to_end(source_head_step(*this, std::move(engine), source_branch));
}

std::expected<std::optional<std::string>, vcs::VcsError> VosselService::merge_base_of_revisions(
    const std::string& current, const std::string& source_head) {
  auto engine = provider();
  if (!engine) return std::unexpected(engine_calls_missing("the merge base lookup"));
  return run_to_end(merge_base_step(std::move(engine), current, source_head));
}

// The argument is ignored: the refresh goes through the service's own hook.
std::expected<void, std::string> VosselService::refresh_sign_in(const std::string&) {
  // Without a sign-in state there is nothing to refresh; the server call
  // that follows reports the missing sign-in itself.
  auto hook = auth_hook_handle();
  if (!hook || !*hook) return {};
  return run_to_end(sign_in_refresh_step(std::move(hook)));
}

}  // namespace tw2::vossel_service
