/*
 * Brings a local mutable store whose items are untyped up to the typed form while a repository is
 * being opened. It connects first, then claims the store, types and stamps it if that is still
 * needed, and finally takes over the address and identity the connection reported. A missing
 * connection is not an error by itself: it becomes one only if the store still needs typing once
 * it is claimed.
 */
#include "repository/mutable_store_upgrade.hpp"

#include "repository/config_change.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/repository/open_remote_hooks.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/store_handles/mutable_key_typing.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::repository {

namespace {

constexpr const char* kUpgradeTarget = "vossel_revision::repository";

// Gives an empty result for every reason there is no connection, so the caller need not tell them
// apart. Only a connection attempt that failed is logged.
asio::awaitable<std::optional<RemoteLink>> connect_for_upgrade(const Repository& repository) {
  const auto context = storage::try_current_execution_context();
  const bool local = context && (context->local_only || context->stay_local);
  const auto& remote = repository.config.remote_url;
  if (local || !remote || remote->empty()) co_return std::nullopt;
  auto hooks = open_remote_hooks();
  if (!hooks.connect_storage) co_return std::nullopt;
  auto connecting = hooks.connect_storage(*remote, repository.ids.repository);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    VOSSEL_LOG(base::kLogInfo, kUpgradeTarget,
               "No connection to " + *remote + " for the store upgrade: " + connected.error().display());
    co_return std::nullopt;
  }
  co_return std::move(*connected);
}

asio::awaitable<RepositoryResult<void>> type_the_items(const Repository& repository,
                                                       mutable_store::LocalMutableStore& store,
                                                       const RemoteLink& link) {
  constexpr const char* kMigrationFailed = "Failed to migrate initial version to typed version";
  VOSSEL_LOG(base::kLogWarn, store_handles::kMutableTypingLogTarget,
             "Upgrading mutable store from initial to typed items");
  // The connection goes into a copy of the store access, with any earlier connection error
  // cleared, so the typing can reach the remote while the pointer and settings held by the
  // repository stay as they were.
  auto access = std::make_shared<state::StoreAccess>(*repository.access);
  access->connection = link.session;
  access->connection_error.reset();
  auto typed = co_await store_handles::classify_mutable_entries(store, *access);
  if (!typed) co_return std::unexpected(RepositoryError(std::move(typed).error()).context(kMigrationFailed));
  // The typed items reach the disk before the version that says so: a crash
  // in between leaves a store that is typed again, never one that claims
  // types it lacks.
  auto flushed = co_await store.flush(true, false);
  if (!flushed) co_return std::unexpected(RepositoryError(std::move(flushed).error()).context(kMigrationFailed));
  auto stamped = co_await store.stamp_typed_items();
  if (!stamped) co_return std::unexpected(RepositoryError(std::move(stamped).error()).context(kMigrationFailed));
  VOSSEL_LOG(base::kLogInfo, kUpgradeTarget, "Upgraded local mutable store");
  co_return RepositoryResult<void>{};
}

}  // namespace

asio::awaitable<RepositoryResult<void>> upgrade_untyped_mutable_store(
    Repository& repository, const std::shared_ptr<mutable_store::MutableStorage>& opened, bool may_save) {
  // The cast yields null for any other kind of store, and for a null pointer, and such stores need
  // no upgrade.
  auto store = std::dynamic_pointer_cast<mutable_store::LocalMutableStore>(opened);
  if (!store || !store->needs_item_typing()) co_return RepositoryResult<void>{};
  // Connecting comes before the claim so that other processes are not kept waiting for the store
  // during a slow connection attempt.
  auto link = co_await connect_for_upgrade(repository);

  VOSSEL_LOG(base::kLogInfo, kUpgradeTarget, "Upgrading local mutable store");
  auto claimed = co_await store->make_current(true, true);
  if (!claimed)
    co_return std::unexpected(
        RepositoryError(std::move(claimed).error()).context("claiming the mutable store for its migration"));
  // The claim is kept in a named local so that it lasts until the coroutine ends and covers the
  // typing, the flush and the stamp.
  const std::optional<store_lock::StoreLockGuard> claim = std::move(*claimed);

  if (store->needs_item_typing()) {
    if (!link)
      co_return std::unexpected(
          RepositoryError::internal("Unable to upgrade local store to current client, need a connection to server"));
    if (!store->directory()) co_return std::unexpected(RepositoryError::internal("No path for mutable store upgrade"));
    auto typed = co_await type_the_items(repository, *store, *link);
    if (!typed) co_return std::unexpected(std::move(typed).error());
  }

  // A setting that is absent compares as empty text: with no identity configured, a reported
  // identity "a" counts as a change and an empty one does not. This also runs when another process
  // has already typed the store.
  if (link && !link->remote.empty() &&
      (link->remote != repository.config.remote_url.value_or("") ||
       link->identity != repository.config.identity.value_or(""))) {
    repository.config.remote_url = link->remote;
    if (!link->identity.empty()) repository.config.identity = link->identity;
    if (may_save) {
      // The change captures its own copy of the configuration, so it does not depend on the
      // repository object. It sets just these two fields and leaves the other settings of the
      // configuration it is given alone.
      std::function<void(config::RepositoryConfig&)> change = [changed = repository.config](config::RepositoryConfig& file) {
        file.remote_url = changed.remote_url;
        file.identity = changed.identity;
      };
      auto saving = save_repository_config_change(repository.engine_folder, std::move(change));
      co_await std::move(saving);
    }
  }
  co_return RepositoryResult<void>{};
}

}  // namespace vossel::repository
