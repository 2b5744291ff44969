#pragma once
// What the server-notification loop of a project does with what it hears:
// the project's own identity, the log label of an event, the reloads after an
// event or a reconnection, the subscription key and the reconnect back-off.
// The steps run on the notification task.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/background_loads.hpp"
#include "tw2/vossel_service/engine_notifications.hpp"
#include "tw2/vossel_service/load_providers.hpp"

namespace tw2::vossel_service {

// The `identity` value of the engine folder's config.toml (the first line
// that begins with it decides); empty when there is none or it is unreadable.
std::string read_notification_identity(const std::filesystem::path& root);

// "subscription_start", "branch_pushed (rev=7, self=true)",
// "branch_created (branch=...)", "branch_deleted (branch=...)".
std::string event_kind_label(const EngineNotification& event, const std::string& identity);

// 1, 2, 5, 15, 30, 60 seconds by index (the last for any larger index).
std::chrono::seconds reconnect_backoff(std::size_t index);

// The engine folder's `id` as lowercase hex; the folder path's text when it
// cannot be read.
std::string notification_subscription_key(const std::filesystem::path& root);

// What the steps reload with: the project's service and load providers, the
// branch reload's gate, and the remote-heads refresh (inside its sign-in
// retry).
struct NotificationReloads {
  VosselService& service;
  VosselLoadProviders& providers;
  BranchLoadGate& gate;
  std::function<asio::awaitable<std::expected<void, vcs::VcsError>>()> refresh_remote_heads;
};

// Changes, history, branches (a failure of the last only logged), then
// [1, 0, 5, 2] published.
asio::awaitable<std::expected<bool, vcs::VcsError>> process_notification(NotificationReloads& reloads);

// The catch-up after a reconnection: each failure logged, every step run,
// then [1, 0, 5, 2] published.
asio::awaitable<void> catch_up_after_reconnect(NotificationReloads& reloads);

// One event: its debug line, the service's notification listener, the remote
// heads, the reloads and their log line.
asio::awaitable<void> handle_notification_event(NotificationReloads& reloads, const EngineNotification& event,
                                                const std::string& identity);

}  // namespace tw2::vossel_service
