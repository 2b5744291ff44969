/*
 * Turns changes of state slices into named events for the app's sink and can hold them back per
 * project. Publishing either emits at once or, while a batch is open for the project, adds the
 * event to a set in a registry shared by the whole process; closing the outermost batch emits that
 * set. One mutex guards the registry and is released before a sink is called.
 */
#include "tw2/git_service/state_publication.hpp"

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {
namespace {

// std::string's ordering is byte-wise with a prefix first: the order the
// pending events are emitted in.
using PendingEvent = std::pair<std::string, std::string>;  // event name, repository id

// depth counts nested begins. pending is a set, so an event published many times for one
// repository during a batch goes out once.
struct OpenBatch {
  unsigned depth = 0;
  std::set<PendingEvent> pending;
};

struct BatchRegistry {
  std::mutex mutex;
  std::map<std::string, OpenBatch, std::less<>> batches;  // by project id
};

BatchRegistry& batch_registry() {
  static BatchRegistry registry;
  return registry;
}

void emit_state_event(const AppEventSink& app, const std::string& event, std::string_view project_id,
                      std::string_view repo) {
  if (!app.emit) return;
  app.emit(event, state_event_payload(project_id, repo), std::nullopt);
}

}  // namespace

nlohmann::json state_event_payload(std::string_view project_id, std::string_view repo) {
  nlohmann::json::object_t o;
  o.emplace("projectId", std::string(project_id));
  // A nested repository's id is its folder, bytes on disk: shown as the
  // repository list shows it, one such folder must not silence its events.
  o.emplace("repo", git::utf8_lossy(repo));
  return o;
}

// A batch holds back its project's events from any thread, and the sink passed here is then
// unused: the call that closes the batch supplies its own. A slice without an event name publishes
// nothing.
void publish_vcs_state_slice(const AppEventSink& app, SliceKind kind, std::string_view project_id,
                             std::string_view repo) {
  const std::string event(slice_event_name(kind));
  if (event.empty()) return;
  {
    // This scope ends the lock before the event is emitted: a sink that publishes again would
    // otherwise block on the same mutex.
    BatchRegistry& registry = batch_registry();
    std::lock_guard lock(registry.mutex);
    if (auto it = registry.batches.find(project_id); it != registry.batches.end()) {
      it->second.pending.emplace(event, std::string(repo));
      return;
    }
  }
  emit_state_event(app, event, project_id, repo);
}

void begin_state_event_batch(std::string_view project_id) {
  BatchRegistry& registry = batch_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.batches.find(project_id);
  if (it == registry.batches.end()) it = registry.batches.emplace(std::string(project_id), OpenBatch{}).first;
  ++it->second.depth;
}

// With two begins, the first end lowers depth from 2 to 1 and emits nothing; the second removes
// the batch and emits. An end without an open batch does nothing.
void end_state_event_batch(const AppEventSink& app, std::string_view project_id) {
  std::set<PendingEvent> pending;
  {
    BatchRegistry& registry = batch_registry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.batches.find(project_id);
    if (it == registry.batches.end()) return;
    if (it->second.depth > 1) {
      --it->second.depth;
      return;
    }
    pending = std::move(it->second.pending);
    registry.batches.erase(it);
  }
  for (const auto& [event, repo] : pending) emit_state_event(app, event, project_id, repo);
}

StateEventBatch::StateEventBatch(AppEventSink app, std::string project_id)
    : app_(std::move(app)), project_id_(std::move(project_id)) {
  // Uses the member because the parameter has been moved from.
  begin_state_event_batch(project_id_);
}

StateEventBatch::~StateEventBatch() { end_state_event_batch(app_, project_id_); }

// follow_up runs once all the kinds are published, which may be while their events still wait in a
// batch.
StateListener make_git_state_listener(AppEventSink app, std::string project_id, std::string repo,
                                      std::function<void(std::span<const SliceKind>)> follow_up) {
  return [app = std::move(app), project_id = std::move(project_id), repo = std::move(repo),
          follow_up = std::move(follow_up)](std::span<const SliceKind> kinds) {
    for (SliceKind kind : kinds) publish_vcs_state_slice(app, kind, project_id, repo);
    if (follow_up) follow_up(kinds);
  };
}

StateListener make_vossel_state_listener(AppEventSink app, std::string project_id) {
  return [app = std::move(app), project_id = std::move(project_id)](std::span<const SliceKind> kinds) {
    for (SliceKind kind : kinds) {
      if (kind == SliceKind::RepoInfo || kind == SliceKind::Sparse) continue;
      publish_vcs_state_slice(app, kind, project_id, "");
    }
  };
}

void emit_event_or_log(const AppEventSink& app, std::string_view event, const std::string& window,
                       std::string_view operation_id) {
  if (!app.emit) return;
  nlohmann::json payload;
  try {
    // dump() throws on text that is not valid UTF-8, so this trial run drops such a payload with a
    // log line before the sink gets it.
    payload = nlohmann::json::object({{"id", std::string(operation_id)}});
    (void)payload.dump();
  } catch (const nlohmann::json::exception& e) {
    logging::log(logging::Level::Warn, "app",
                 std::string(event) + " payload did not serialize, dropping: " + e.what());
    return;
  }
  // Without a window check, or for a window that is gone, the event goes out with neither an
  // origin nor a target window.
  if (!app.window_exists || !app.window_exists(window)) {
    app.emit(std::string(event), payload, std::nullopt);
    return;
  }
  payload["origin"] = window;
  app.emit(std::string(event), payload, window);
}

}  // namespace tw2::git_service
