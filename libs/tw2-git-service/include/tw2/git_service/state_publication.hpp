#pragma once
// Telling the front end which slice of which repository changed: one state
// event per slice and repository ("vcs://state/<slice>", payload {"projectId",
// "repo"}, no slice content), coalesced while a multi-step command holds its
// project's event batch open.
//
// Lock: one process-wide registry mutex, held only for a lookup and a set
// insertion or removal, never while an event is emitted. Thread-safe.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nlohmann/json_fwd.hpp"
#include "tw2/git_service/repo_state.hpp"

namespace tw2::git_service {

// The application's way to its windows. `emit` sends to every window when
// `window` is absent, else to the labelled one only; emission errors are the
// emitter's to drop. `window_exists` tells whether a window has that label.
struct AppEventSink {
  std::function<void(const std::string& event, const nlohmann::json& payload, std::optional<std::string> window)>
      emit;
  std::function<bool(const std::string& window)> window_exists;
};

// {"projectId": project_id, "repo": repo}, in that order.
nlohmann::json state_event_payload(std::string_view project_id, std::string_view repo);

// Emits the slice's event to all windows now, or, while `project_id` has an
// open batch, records (event, repo) in it (an equal pair is kept once).
// `project_id` is the 36-character lower-case UUID text.
void publish_vcs_state_slice(const AppEventSink& app, SliceKind kind, std::string_view project_id,
                             std::string_view repo);

// Opens (or nests) the project's batch.
void begin_state_event_batch(std::string_view project_id);
// Closes one level; the outermost close removes the batch and emits each
// pending pair once, ordered by event name then repository id, after the
// registry lock is released. A close without an open batch does nothing.
void end_state_event_batch(const AppEventSink& app, std::string_view project_id);

// Opens the batch now and closes it (emitting) when destroyed.
class StateEventBatch {
 public:
  StateEventBatch(AppEventSink app, std::string project_id);
  ~StateEventBatch();
  StateEventBatch(const StateEventBatch&) = delete;
  StateEventBatch& operator=(const StateEventBatch&) = delete;

 private:
  AppEventSink app_;
  std::string project_id_;
};

// The listener a Git repository's state gets when the project's repositories
// are opened: publishes each changed kind in order with the project's and the
// repository's ids, then hands the list to `follow_up` (may be empty).
StateListener make_git_state_listener(AppEventSink app, std::string project_id, std::string repo,
                                      std::function<void(std::span<const SliceKind>)> follow_up = {});

// A Vossel project's change callback: every changed kind in order except
// repo_info and sparse, with the empty repository id.
StateListener make_vossel_state_listener(AppEventSink app, std::string project_id);

// "op:unstalled" and other operation notices: {"id": operation_id} to the
// labelled window (with "origin": label) when it exists, else to all windows
// without "origin".
void emit_event_or_log(const AppEventSink& app, std::string_view event, const std::string& window,
                       std::string_view operation_id);

}  // namespace tw2::git_service
