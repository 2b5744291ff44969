// The back end's reloads of the project state and the after-commit work,
// through the project's load providers.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tw2/logging/event.hpp"
#include "tw2/vcs/progress_channel.hpp"
#include "tw2/vossel/local_only.hpp"
#include "tw2/vossel_service/load_providers.hpp"
#include "tw2/vossel_service/vossel_service.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

// The back end calls these blocking: the load runs to its end on the calling
// thread.
std::expected<void, vcs::VcsError> run_load_to_end(asio::awaitable<std::expected<void, vcs::VcsError>> load) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(load), asio::use_future);
  io.run();
  return done.get();
}

vcs::VcsError no_load_providers() {
  return vcs::VcsError::internal("vossel service: the project's loads are not set up");
}

void warn_refresh_failed(std::string_view message, const VosselService& service, const vcs::VcsError& error) {
  logging::log(logging::Level::Warn, "app", message, {{"repo", service.root().string()}, {"error", error.display()}});
}

}  // namespace

void VosselService::set_load_providers(std::shared_ptr<VosselLoadProviders> providers) {
  std::lock_guard lock(providers_mutex_);
  providers_ = std::move(providers);
}

std::shared_ptr<VosselLoadProviders> VosselService::load_providers() const {
  std::lock_guard lock(providers_mutex_);
  return providers_;
}

std::expected<void, vcs::VcsError> VosselService::load_changes(bool scan) {
  auto providers = load_providers();
  if (!providers) return std::unexpected(no_load_providers());
  return run_load_to_end(vossel_service::load_changes(*this, *providers, scan));
}

std::expected<void, vcs::VcsError> VosselService::reload_service_state() {
  auto providers = load_providers();
  if (!providers) return std::unexpected(no_load_providers());
  auto tree = run_load_to_end(load_tree(*this, *providers));
  if (!tree) return tree;
  return run_load_to_end(vossel_service::load_changes(*this, *providers, true));
}

std::expected<void, vcs::VcsError> VosselService::reload_service_history() {
  auto providers = load_providers();
  if (!providers) return std::unexpected(no_load_providers());
  return run_load_to_end(load_history(*this, *providers));
}

vossel::ChangesAndHistory VosselService::load_changes_and_history(bool scan) {
  auto providers = load_providers();
  if (!providers) return {std::unexpected(no_load_providers()), std::unexpected(no_load_providers())};
  asio::io_context io;
  auto done = asio::co_spawn(io, load_history_joined(*this, *providers, *providers, scan), asio::use_future);
  io.run();
  return done.get();
}

std::expected<void, vcs::VcsError> VosselService::run_after_commit_work(const vossel::CommitHookContext& context,
                                                                        const std::string& revision,
                                                                        const std::vector<std::string>& committed_paths,
                                                                        const vossel::LogScope& progress) {
  vcs::try_send_progress(progress.progress, vcs::progress_updates::Cancelable{false});
  vcs::try_send_progress(progress.progress, vcs::progress_updates::Message{"Updating workspace…"});
  auto providers = load_providers();
  // The engine has committed: from here on a failure is the refresh's, and
  // the commit is reported done with a warning rather than as failed.
  if (!providers) {
    warn_refresh_failed("vossel: refresh after a commit failed", *this, no_load_providers());
    return {};
  }
  auto tree = run_load_to_end(load_tree(*this, *providers));
  if (!tree) warn_refresh_failed("vossel: refresh after a commit failed", *this, tree.error());
  // The hooks read content ids from the tree; a stale tree would file the
  // new version's previews under the previous version's ids.
  if (tree)
    for (const auto& hook : commit_hooks()) {
      auto after = hook->after_commit(context, revision, committed_paths);
      if (!after) {
        logging::log(logging::Level::Warn, "tw2_vossel_service::hooks", "vossel after_commit hook failed",
                     {{"error", after.error()}});
        break;
      }
    }
  // Inside the commit's local-only scope the walk may miss what only the
  // server has; the refresh reruns it with the server allowed.
  const vossel::PostCommitRefresh refresh = vossel::run_post_commit_refresh(*this);
  if (!refresh.changes) warn_refresh_failed("vossel: refresh after a commit failed", *this, refresh.changes.error());
  if (!refresh.history)
    warn_refresh_failed("vossel: history refresh after a commit failed", *this, refresh.history.error());
  const std::uint8_t slices[] = {static_cast<std::uint8_t>(SliceKind::Changes), static_cast<std::uint8_t>(SliceKind::Tree)};
  state().publish_changes(slices);
  return {};
}

}  // namespace tw2::vossel_service
