#include "client_frame.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <source_location>
#include <system_error>
#include <utility>
#include <vector>

#include "call_context.hpp"
#include "delegation_route.hpp"
#include "remote_wiring.hpp"
#include "vossel/auth/request_task.hpp"
#include "request_auth.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/relay_log.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/client/delegation.hpp"
#include "vossel/interface/call_relay.hpp"
#include "vossel/interface/process_setup.hpp"
#include "vossel/repository/call_cancellation.hpp"
#include "vossel/repository/instance_files.hpp"
#include "vossel/repository/repository_errors.hpp"
#include "vossel/service_link/service_call.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/error_set/dyn_error.hpp"

namespace vossel::client {

const VosselCallResult* completion_of(const VosselEvent& event) {
  if (event.kind != kCompletionEventKind) return nullptr;
  return event.payload_as<VosselCallResult>();
}

struct EventLog::State {
  std::mutex lock;
  std::vector<VosselEvent> events;
};

std::shared_ptr<EventLog::State> EventLog::make_state() { return std::make_shared<State>(); }

VosselEventCallback EventLog::callback() {
  return [state = state_](const VosselEvent& event) {
    std::lock_guard guard(state->lock);
    state->events.push_back(event);
  };
}

std::vector<VosselEvent> EventLog::take() {
  std::lock_guard guard(state_->lock);
  return std::exchange(state_->events, {});
}

}  // namespace vossel::client

namespace vossel::client::detail {
namespace {

// The engine's own call frames end with a completion event of their own
// (payload `CallOutcome`); the caller sees only this frame's, which carries
// the public record and always comes last.
void apply_globals(storage::ExecutionContext& context, const VosselGlobals& globals) {
  context.dry_run = globals.dry_run != 0;
  if (!globals.identity.empty()) context.given_identity = globals.identity;
  context.filter_bypass = globals.force != 0;
  context.local_only = globals.local != 0 || globals.offline != 0;
  context.remote_only = globals.remote != 0 && !context.local_only;
  context.store_retention = globals.setting_18 != 0;
  context.store_retention_seconds = globals.setting_19;
}

// The call resolves on the thread that gives it its last condition, so an
// empty call costs no hand-off beyond the body's and the relay's own: the
// completion event has left the relay (delivered, or dropped unseen: no
// listener, a filter, a runtime shut down), and then either the relay let go
// of the callback or a share keeps the relay open past the call (a
// subscription's loop), which is decided once the call's sending end closed.
struct CallState {
  std::mutex lock;  // guards the fields below
  bool settled = false;
  std::int32_t status = -1;  // the body's, set before the completion event is queued
  bool delivered = false;
  bool sending_closed = false;
  bool released = false;
  std::promise<std::int32_t> resolved;
  std::optional<interface::CallRelay> relay;
  const storage::ExecutionContext* context = nullptr;  // the key of the call's identity

  void settle(std::int32_t failure_status) {
    std::lock_guard guard(lock);
    status = failure_status;
    settle_locked();
  }

  void completion_delivered() {
    bool decide = false;
    {
      std::lock_guard guard(lock);
      delivered = true;
      if (released) return settle_locked();
      decide = sending_closed;
    }
    if (decide) settle_if_shared();
  }

  void sending_ended() {
    bool decide = false;
    {
      std::lock_guard guard(lock);
      sending_closed = true;
      decide = delivered;
    }
    if (decide) settle_if_shared();
  }

  void callback_released() {
    std::lock_guard guard(lock);
    released = true;
    if (delivered) settle_locked();
  }

 private:
  // Only once the sending end closed: `shared` reads it.
  void settle_if_shared() {
    if (!relay->shared()) return;
    std::lock_guard guard(lock);
    settle_locked();
  }

  void settle_locked() {
    if (settled) return;
    settled = true;
    forget_call_identity(context);
    forget_call_id(context);
    resolved.set_value(status);
  }
};

// Held by the completion event's hook: its end is the delivery, whether the
// hook ran or the event was dropped. What the body kept goes first.
struct CompletionNotice {
  CompletionNotice(std::shared_ptr<CallState> state, std::vector<std::shared_ptr<void>> held)
      : state(std::move(state)), held(std::move(held)) {}
  CompletionNotice(const CompletionNotice&) = delete;
  CompletionNotice& operator=(const CompletionNotice&) = delete;
  ~CompletionNotice() {
    held.clear();
    state->completion_delivered();
  }
  std::shared_ptr<CallState> state;
  std::vector<std::shared_ptr<void>> held;
};

// Owns the caller's callback inside the relay: its end (the relay's loop
// letting go, or the runtime dropping it) releases the callback first.
struct CallbackHold {
  CallbackHold(VosselEventCallback callback, std::shared_ptr<CallState> state)
      : callback(std::move(callback)), state(std::move(state)) {}
  CallbackHold(const CallbackHold&) = delete;
  CallbackHold& operator=(const CallbackHold&) = delete;
  ~CallbackHold() {
    callback = nullptr;
    state->callback_released();
  }
  VosselEventCallback callback;
  std::shared_ptr<CallState> state;
};

// The engine's own call frames end with a completion event of their own
// (payload `CallOutcome`); the caller sees only this frame's, which carries
// the public record and always comes last.
interface::VosselEventCallback relay_callback(VosselEventCallback callback, std::shared_ptr<CallState> state) {
  auto hold = std::make_shared<CallbackHold>(std::move(callback), std::move(state));
  return [hold = std::move(hold)](const storage::EngineEvent& event) -> storage::EventAnswer {
    if (event.kind == kCompletionEventKind && event.payload_as<VosselCallResult>() == nullptr) return 0;
    hold->callback(event);
    return 0;
  };
}

Outcome invalid_path_outcome(const std::filesystem::path& absolute) {
  auto error = error_set::RepositoryError::make(error_set::InvalidPath{absolute.string()});
  return result_of(repository::outcome_of_error(error));
}

Outcome thrown_outcome(std::string text) {
  return result_of(repository::outcome_of_error(error_set::RepositoryError::internal(std::move(text))));
}

asio::awaitable<void> run_in_process(std::shared_ptr<CallState> state, std::filesystem::path absolute, Road road,
                                     CallBody body, std::shared_ptr<CompletionHolds> holds) {
  Outcome outcome;
  const std::filesystem::path folder = repository::find_repository_folder(absolute);
  std::error_code error;
  if (road == Road::Repository && !std::filesystem::is_directory(folder, error)) {
    outcome = invalid_path_outcome(absolute);
  } else {
    // A body that throws (exhausted memory, a library's exception past its
    // boundary) still ends with a completion event and a drained relay: the
    // caller may free what its callback holds as soon as the call resolves.
    try {
      outcome = co_await body(absolute);
    } catch (const std::exception& thrown) {
      outcome = thrown_outcome(thrown.what());
    } catch (...) {
      outcome = thrown_outcome("unknown exception");
    }
  }
  const std::int32_t status = outcome.status;
  if (!outcome.ok()) {
    std::vector<base::RelayTraceFrame> frames;
    frames.reserve(outcome.trace.size());
    for (const auto& frame : outcome.trace)
      frames.push_back(base::RelayTraceFrame{frame.file, frame.line, frame.column, frame.message});
    base::emit_relay_failure(outcome.message.value_or(""), frames);
  }
  {
    std::lock_guard guard(state->lock);
    state->status = status;
  }
  {
    auto notice = std::make_shared<CompletionNotice>(
        state, holds ? holds->take() : std::vector<std::shared_ptr<void>>{});
    storage::emit_engine_event_awaiting_answer(storage::EngineEvent{kCompletionEventKind, std::any(std::move(outcome))},
                                               [notice](storage::EventAnswer) {});
  }
  state->relay->close_sending();
  if (!state->relay->task) {
    state->settle(status);
    co_return;
  }
  state->sending_ended();
}

// The authentication code's tasks (identity provider requests, the sign-in's
// polls) run on threads of their own: they carry the call's context there.
vossel::auth::ContextRunner capture_call_context() {
  return [context = storage::try_current_execution_context()](std::move_only_function<void()> work) {
    if (!context) return work();
    storage::ExecutionContextScope scope(context);
    work();
  };
}

// A forced call that no service took: nothing of the operation runs; its
// failure is the call's completion, through a relay of its own.
Outcome forced_failure(std::string failure) {
  Outcome outcome;
  outcome.status = kStatusServiceUnavailable;
  outcome.message = "Vossel service unavailable: " + failure;
  const auto here = std::source_location::current();
  outcome.trace.push_back(VosselTraceFrame{here.file_name(), here.line(), here.column(), std::string()});
  return outcome;
}

std::string forced_reason(std::string_view span) {
  if (span == "vossel::repository::clone") return "A FUSE clone is mounted by the Vossel service";
  if (span == "vossel::repository::create") return "A FUSE instance is created and mounted by the Vossel service";
  return "This instance is served through a FUSE mount only the Vossel service may use";
}

}  // namespace

void CompletionHolds::keep(std::shared_ptr<void> value) {
  std::lock_guard guard(lock_);
  held_.push_back(std::move(value));
}

std::vector<std::shared_ptr<void>> CompletionHolds::take() {
  std::lock_guard guard(lock_);
  return std::exchange(held_, {});
}

std::expected<std::filesystem::path, std::error_code> checked_call_path(const std::string& path,
                                                                        const std::string& working_directory) {
  std::filesystem::path given(path);
  if (given.is_absolute()) return given;
  std::error_code error;
  std::filesystem::path base =
      working_directory.empty() ? std::filesystem::current_path(error) : std::filesystem::path(working_directory);
  if (error) return std::unexpected(error);
  if (!base.is_absolute()) {
    base = std::filesystem::absolute(base, error);
    if (error) return std::unexpected(error);
  }
  return given.empty() ? base : base / given;
}

std::filesystem::path absolute_call_path(const std::string& path, const std::string& working_directory) {
  auto checked = checked_call_path(path, working_directory);
  return checked ? std::move(*checked) : std::filesystem::path(path);
}

std::string root_path_argument(const std::string& path, const std::string& working_directory) {
  if (path.empty() || path == "." || path.starts_with('/')) return path;
  return absolute_call_path(path, working_directory).string();
}

Outcome result_of(const vossel::repository::CallOutcome& outcome) {
  VosselCallResult result;
  result.status = outcome.code;
  if (outcome.code == 0) return result;
  result.message = outcome.message.value_or(std::string());
  for (const auto& location : outcome.trace)
    result.trace.push_back(VosselTraceFrame{location.file ? location.file : "", location.line, location.column,
                                            location.context ? *location.context : std::string()});
  return result;
}

Outcome result_of(error_set::VosselCallError record) {
  VosselCallResult result;
  result.status = record.code;
  if (record.code != 0) {
    result.message = record.message.ptr ? std::string(record.message.ptr, record.message.len) : std::string();
    for (std::uint64_t i = 0; i < record.locations.len; ++i) {
      const auto& frame = record.locations.ptr[i];
      result.trace.push_back(VosselTraceFrame{
          frame.file ? std::string(frame.file, frame.file_len) : std::string(), frame.line, frame.column,
          frame.message ? std::string(frame.message, frame.message_len) : std::string()});
    }
  }
  error_set::free_error_record(record);
  return result;
}

Outcome not_available(std::string_view span) {
  return not_supported(std::string(span) + " is not available in this build");
}

Outcome not_supported(std::string reason) {
  auto error = error_set::RepositoryError::make(error_set::NotSupported{std::move(reason)});
  return result_of(repository::outcome_of_error(error));
}

Outcome invalid_arguments(std::string reason) {
  auto error = error_set::RepositoryError::make(error_set::InvalidArguments{std::move(reason)});
  return result_of(repository::outcome_of_error(error));
}

VosselCall start_call(CallPlan plan, VosselGlobals globals, std::optional<VosselEventCallback> callback,
                      CallBody body, std::shared_ptr<CompletionHolds> holds) {
  // A call that names no repository (the sign-in, the identity lookup) is not
  // tied to the instance it happens to be started from.
  const bool names_repository = !globals.path.empty();
  auto checked = plan.reads_path ? checked_call_path(globals.path, globals.working_directory)
                                 : std::expected<std::filesystem::path, std::error_code>(std::filesystem::path());
  std::filesystem::path absolute;
  if (checked) {
    // The service request carries the resolved path: the service runs in a
    // folder of its own. An empty path stays empty, or the service would take
    // the current folder's instance as the one the call names.
    absolute = std::move(*checked);
    if (names_repository) globals.path = absolute.string();
  } else {
    // The folder the path is taken against cannot be read: the call fails
    // with that error, and its text stands in the settings' path.
    auto error = error_set::RepositoryError::internal(error_set::make_io_error(checked.error()));
    if (!plan.path_context.empty()) error = std::move(error).context(plan.path_context);
    globals.path = error.display();
    absolute = globals.path;
    plan.delegated = false;
    plan.road = Road::RepositoryLess;
    body = [outcome = result_of(repository::outcome_of_error(error))](std::filesystem::path) -> asio::awaitable<Outcome> {
      co_return outcome;
    };
  }
  globals.call_id = call_id_or_new(globals.call_id);

  if (plan.delegated) {
    const bool forced = plan.fuse_requested || (names_repository && repository_config_requires_service(globals));
    const bool wanted = forced || use_service_process_sync();
    if (wanted) {
      ServiceCall call{std::string(plan.span), plan.service_number, globals, plan.arguments, plan.args_debug, forced};
      // As text: the service reads the request's texts as UTF-8.
      if (call.globals.working_directory.empty()) {
        if (auto current = service_link::current_directory_text()) call.globals.working_directory = std::move(*current);
      }
      std::string failure;
      const VosselEventCallback forward = callback ? *callback : VosselEventCallback([](const VosselEvent&) {});
      if (auto status = route_to_service(call, forward, failure)) {
        std::promise<std::int32_t> done;
        done.set_value(*status);
        return VosselCall(done.get_future().share());
      }
      if (forced) {
        std::string text = forced_reason(plan.span);
        text += failure.empty() ? ", and no service is running"
                                : ", and no service could be reached or started: " + failure;
        plan.road = Road::RepositoryLess;
        body = [outcome = forced_failure(std::move(text))](std::filesystem::path) -> asio::awaitable<Outcome> {
          co_return outcome;
        };
      } else {
        VOSSEL_LOG(base::kLogWarn, "vossel::remote::service_process",
                   "The installed service route did not take " + std::string(plan.span) + "; running it in process");
      }
    }
  }

  vossel::auth::install_request_context_capture(&capture_call_context);
  install_repository_open_hooks();
  auto context = interface::make_execution_context();
  apply_globals(*context, globals);
  context->entry_logs_failure = true;
  prepare_call_context(*context, globals);
  auto state = std::make_shared<CallState>();
  state->context = context.get();
  record_call_identity(context.get(), CallIdentity{globals.identity, globals.supplied_credential_1,
                                                   globals.supplied_credential_2});
  std::optional<interface::VosselEventCallback> relayed;
  if (callback && *callback) relayed = relay_callback(std::move(*callback), state);
  {
    // The relay task carries the call's context from its start.
    storage::ExecutionContextScope scope(context);
    state->relay.emplace(interface::spawn_relay_task(std::move(relayed)));
  }
  interface::attach_relay(*context, *state->relay);
  // The caller's cancel reaches the work of the call that can stop early.
  base::CancelSource cancel;
  vossel::repository::attach_call_cancellation(context, cancel.token());
  auto future = state->resolved.get_future().share();
  const base::RuntimeHandle runtime = base::main_runtime_handle();
  asio::co_spawn(storage::ExecutionContextExecutor(asio::any_io_executor(runtime.executor()), context),
                 run_in_process(state, absolute, plan.road, std::move(body), std::move(holds)),
                 [state](std::exception_ptr failure) {
                   // The frame itself threw: the caller still gets an answer.
                   if (failure) {
                     if (state->relay) state->relay->close_sending();
                     state->settle(-1);
                   }
                 });
  return VosselCall(std::move(future), std::move(cancel));
}

}  // namespace vossel::client::detail
