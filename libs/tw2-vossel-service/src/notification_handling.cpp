/*
 * Turns an engine notification into fresh project data: the service is told first, the remote
 * heads are brought up to date, then changes, history and branches are reloaded and the result is
 * published. A second path does the same reload after a reconnect, without an event. The rest
 * serves the notification loop: the user's identity from the engine's config, the subscription
 * key, log labels and the reconnect delays. Failures are mostly logged and passed over, so one
 * failed step does not end the loop.
 */
#include "tw2/vossel_service/notification_handling.hpp"

#include <sstream>

#include "tw2/logging/event.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel_service/changes_load.hpp"
#include "tw2/vossel_service/history_load.hpp"
#include "tw2/vossel_service/reachability.hpp"
#include "vossel/io/psync_backend.hpp"

namespace tw2::vossel_service {

namespace fs = std::filesystem;

namespace {

std::string trim_blank(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::optional<fs::path> engine_folder_of(const fs::path& root) { return tw2::vossel::repository_state_folder(root); }

void notify_log(logging::Level level, const NotificationReloads& reloads, std::string_view message,
                std::initializer_list<logging::Field> extra = {}) {
  std::vector<logging::Field> fields;
  fields.push_back({"message", logging::DebugText{std::string(message)}});
  fields.push_back({"repo", reloads.service.root().string()});
  for (const auto& f : extra) fields.push_back(f);
  logging::emit({level, "app", fields});
}

void publish_after_reload(NotificationReloads& reloads) {
  const std::uint8_t slices[] = {1, 0, 5, 2};
  reloads.service.state().publish_changes(slices);
}

}  // namespace

// A small line scan, not a TOML parser: the first trimmed line that starts with `identity`
// decides. `identity = "abc"` gives abc. No state folder, an unreadable file or no such line gives
// an empty string, which callers must take as unknown.
std::string read_notification_identity(const fs::path& root) {
  auto folder = engine_folder_of(root);
  if (!folder) return {};
  // The engine's own whole-file read: a named pipe in the file's place would
  // hold a plain stream in open() for good, and with it the project's close.
  const auto bytes = ::vossel::io::PsyncBackend().read_whole_file((*folder / "config.toml").native());
  if (!bytes) return {};
  std::istringstream in(std::string(bytes->begin(), bytes->end()));
  std::string line;
  while (std::getline(in, line)) {
    // `rest` below is a view into this string, so it has to stay a named local for the whole pass.
    const std::string text = trim_blank(line);
    if (!text.starts_with("identity")) continue;
    std::string_view rest = std::string_view(text).substr(8);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') return {};
    std::string value = trim_blank(rest.substr(1));
    while (!value.empty() && value.front() == '"') value.erase(value.begin());
    while (!value.empty() && value.back() == '"') value.pop_back();
    return value;
  }
  return {};
}

std::string event_kind_label(const EngineNotification& event, const std::string& identity) {
  using namespace engine_notifications;
  if (std::holds_alternative<SubscriptionStart>(event)) return "subscription_start";
  if (const auto* p = std::get_if<BranchPushed>(&event))
    return "branch_pushed (rev=" + std::to_string(p->revision_number) +
           ", self=" + (p->user == identity ? "true" : "false") + ")";
  if (const auto* c = std::get_if<BranchCreated>(&event)) return "branch_created (branch=" + c->branch + ")";
  // Reached only when the other three kinds are ruled out. std::get throws on a mismatch, so a new
  // kind of event needs its own branch above.
  return "branch_deleted (branch=" + std::get<BranchDeleted>(event).branch + ")";
}

std::chrono::seconds reconnect_backoff(std::size_t index) {
  static constexpr int kTable[] = {1, 2, 5, 15, 30, 60};
  // An index past the table stays at its last entry: 0 gives 1 s, 3 gives 15 s, 5 and above give
  // 60 s. A longer table needs the bound 5 changed here and in the loop's own clamp.
  return std::chrono::seconds(kTable[std::min<std::size_t>(index, 5)]);
}

std::string notification_subscription_key(const fs::path& root) {
  // Read without the stream buffer's iterators: an unreadable id (a folder in
  // its place) would throw out of the loop instead of falling back.
  return tw2::vossel::read_repository_id_hex(root).value_or(root.string());
}

// Changes and history are required: if either fails, the error goes back before anything is
// published. A failed branch load is only logged, and the publish still follows with what the
// other two brought.
asio::awaitable<std::expected<bool, vcs::VcsError>> process_notification(NotificationReloads& reloads) {
  auto changes = co_await load_changes(reloads.service, reloads.providers, true);
  if (!changes) co_return std::unexpected(changes.error());
  auto history = co_await load_history(reloads.service, reloads.providers);
  if (!history) co_return std::unexpected(history.error());
  auto branches = co_await reloads.gate.load_branches(reloads.service, reloads.providers);
  if (!branches)
    notify_log(logging::Level::Warn, reloads, "vossel-notify: load_branches failed",
               {{"error", branches.error().display()}});
  publish_after_reload(reloads);
  co_return true;
}

// Unlike process_notification, no failure stops this one. The three loads are independent
// attempts, and the publish comes in every case, so whatever did load is announced.
asio::awaitable<void> catch_up_after_reconnect(NotificationReloads& reloads) {
  auto changes = co_await load_changes(reloads.service, reloads.providers, true);
  if (!changes)
    notify_log(logging::Level::Warn, reloads, "vossel-notify: bridge load_changes failed",
               {{"error", changes.error().display()}});
  auto history = co_await load_history(reloads.service, reloads.providers);
  if (!history)
    notify_log(logging::Level::Warn, reloads, "vossel-notify: bridge load_history failed",
               {{"error", history.error().display()}});
  auto branches = co_await reloads.gate.load_branches(reloads.service, reloads.providers);
  if (!branches)
    notify_log(logging::Level::Warn, reloads, "vossel-notify: bridge load_branches failed",
               {{"error", branches.error().display()}});
  publish_after_reload(reloads);
}

asio::awaitable<void> handle_notification_event(NotificationReloads& reloads, const EngineNotification& event,
                                                const std::string& identity) {
  using namespace engine_notifications;
  VosselService& service = reloads.service;
  notify_log(logging::Level::Debug, reloads, "vossel-notify: event", {{"kind", event_kind_label(event, identity)}});
  // Listeners hear of the event before the reloads below, so they can't count on the service's
  // data being fresh yet.
  service.notify(event);
  if (std::holds_alternative<SubscriptionStart>(event)) {
    // A started subscription proves that the server answered, so its address is recorded as
    // reachable and the state goes online without a separate probe.
    if (auto url = vossel::configured_remote_url(service.root())) record_reachability(*url, true);
    service.set_connection_state(ConnectionState::Online);
    auto refreshed = co_await reloads.refresh_remote_heads();
    if (!refreshed)
      notify_log(logging::Level::Warn, reloads, "vossel-notify: refresh_remote_heads failed",
                 {{"error", refreshed.error().display()}});
  } else if (const auto* pushed = std::get_if<BranchPushed>(&event)) {
    // The push carries the new revision, so the head is set directly and the remote needs no
    // query. Created and deleted branches change the set of heads, which is why they take the full
    // refresh below.
    service.state().set_remote_head(pushed->branch, pushed->revision);
  } else {
    const bool created = std::holds_alternative<BranchCreated>(event);
    auto refreshed = co_await reloads.refresh_remote_heads();
    if (!refreshed)
      notify_log(logging::Level::Warn, reloads,
                 created ? "vossel-notify: refresh_remote_heads after branch_created failed"
                         : "vossel-notify: refresh_remote_heads after branch_deleted failed",
                 {{"error", refreshed.error().display()}});
  }
  // Runs even when the refresh of the heads failed: the local reload doesn't depend on its
  // success, and an error here is logged and goes no further.
  auto processed = co_await process_notification(reloads);
  if (!processed) {
    notify_log(logging::Level::Error, reloads, "vossel-notify: process_notification failed",
               {{"error", processed.error().display()}});
  } else {
    notify_log(logging::Level::Info, reloads, "vossel-notify: refresh fired");
  }
}

}  // namespace tw2::vossel_service
