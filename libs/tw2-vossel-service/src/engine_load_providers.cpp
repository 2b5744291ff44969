/*
 * Adapts one engine object to the provider interfaces used by the service's loads, disk move
 * detection and history walks. Each method forwards to the engine and passes its result or error
 * on, and the branch list is also converted to the service's own summaries. Calls that are part of
 * a load take the engine's load scope, while operation and paging calls bring the caller's scope
 * along.
 */
#include "tw2/vossel_service/engine_load_providers.hpp"

#include "tw2/vossel/read_branch_reload.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel/shared.hpp"

namespace tw2::vossel_service {

// Members are initialized in declaration order, whatever order is written here. root_ and
// environment_ must therefore be declared before engine_, which receives the moved root and the
// finished environment. A null environment is replaced by a fresh one, so engine_ is not handed a
// null pointer.
EngineLoadProviders::EngineLoadProviders(std::filesystem::path root, SharedEngineEnvironment environment,
                                         SharedProjectClosing closing)
    : root_(root),
      environment_(environment ? environment : new_engine_globals_with_product()),
      engine_(std::move(root), environment_, std::move(closing)) {}

asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> EngineLoadProviders::status(bool scan) {
  // The scope is a local of the coroutine frame and so lives until the awaited read has ended.
  const vossel::LogScope scope = engine_.load_scope();
  co_return co_await engine_.provider_status(scan, scope);
}

// Same read as status, but logged and controlled through the scope of the operation that asks for
// it.
asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> EngineLoadProviders::operation_status(
    bool scan, vossel::LogScope scope) {
  co_return co_await engine_.provider_status(scan, scope);
}

asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> EngineLoadProviders::scoped_status(
    std::vector<std::string> scopes) {
  const vossel::LogScope scope = engine_.load_scope();
  auto reading = engine_.provider_scoped_status(std::move(scopes), scope);
  co_return co_await std::move(reading);
}

asio::awaitable<std::expected<std::vector<RecordedFile>, vcs::VcsError>> EngineLoadProviders::dump() {
  co_return co_await engine_.dump();
}

asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> EngineLoadProviders::hash(
    std::vector<std::string> absolute_paths) {
  co_return co_await engine_.hash(std::move(absolute_paths));
}

asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> EngineLoadProviders::listing(
    std::optional<std::string> revision) {
  const vossel::LogScope scope = engine_.load_scope();
  co_return co_await engine_.provider_listing(std::move(revision), scope);
}

asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> EngineLoadProviders::history(
    std::optional<std::string> branch, std::map<std::string, std::string> remote_heads, std::uint32_t length) {
  // No offset and no scope are given here; history_page below fills in both. Its field order is
  // limit before offset, the reverse of its own parameters, so both numbers would compile if
  // swapped.
  WalkRequest request{std::move(branch), std::move(remote_heads), length};
  co_return co_await engine_.provider_history(std::move(request));
}

asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> EngineLoadProviders::history_page(
    std::optional<std::string> branch, std::map<std::string, std::string> remote_heads, std::uint32_t offset,
    std::uint32_t limit, vossel::LogScope scope) {
  WalkRequest request{std::move(branch), std::move(remote_heads), limit, offset, std::move(scope)};
  co_return co_await engine_.provider_history(std::move(request));
}

asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> EngineLoadProviders::branch_list() {
  auto listed = co_await engine_.provider_branch_list();
  if (!listed) co_return std::unexpected(listed.error());
  // One summary for each listed branch, in the engine's order; none is filtered out.
  std::vector<VosselBranchSummary> out;
  // The engine lists a branch without revisions with an all-zero head; the
  // branches slot keeps none for it, and both feed the parent cache key.
  for (const vossel::BranchEntry& b : *listed)
    out.push_back({b.id, b.name, vossel::is_all_zero_hex(b.latest) ? std::string() : b.latest, b.flag});
  co_return out;
}

asio::awaitable<std::expected<void, vcs::VcsError>> EngineLoadProviders::reload_branches(VosselService& service) {
  // The server's listing has a deadline of its own, so the load token (which
  // a close leaves running) does not hold a stop for long.
  co_return vossel::load_branches(service, engine_.load_scope());
}

}  // namespace tw2::vossel_service
