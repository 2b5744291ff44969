#include "tw2/vossel/call_frame.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "tw2/vossel/call_failure.hpp"
#include "tw2/vossel/call_frame_test_hook.hpp"
#include "tw2/vossel/command_log.hpp"
#include "tw2/vossel/commit_stats.hpp"
#include "tw2/vossel/op_context.hpp"
#include "tw2/vossel/store_retention.hpp"

namespace tw2::vossel {

namespace {

template <class Hook>
struct HookSlot {
  std::atomic<bool> installed{false};  // spares the lock while none is
  std::mutex mutex;
  Hook hook;  // guarded by the mutex
};

HookSlot<EngineCallStartedHook>& started_hook_slot() {
  static HookSlot<EngineCallStartedHook> slot;
  return slot;
}

HookSlot<EngineCallEventHook>& event_hook_slot() {
  static HookSlot<EngineCallEventHook> slot;
  return slot;
}

template <class Hook, class... Args>
void call_hook(HookSlot<Hook>& slot, const Args&... args) {
  if (!slot.installed.load(std::memory_order_acquire)) return;
  std::lock_guard lock(slot.mutex);
  if (slot.hook) slot.hook(args...);
}

template <class Hook>
Hook install_hook(HookSlot<Hook>& slot, Hook hook) {
  std::lock_guard lock(slot.mutex);
  Hook previous = std::move(slot.hook);
  slot.hook = std::move(hook);
  slot.installed.store(static_cast<bool>(slot.hook), std::memory_order_release);
  return previous;
}

// Wakes the waiting frame when the call completes or the token is cancelled.
// Lock: `mutex` guards both flags.
struct CallWaiter {
  std::mutex mutex;
  std::condition_variable wake;
  bool completion_seen = false;
  bool cancelled = false;

  void mark(bool completion) {
    {
      std::lock_guard lock(mutex);
      (completion ? completion_seen : cancelled) = true;
    }
    wake.notify_all();
  }
};

bool is_completion_event(const VosselEvent& event) {
  return event.kind == ::vossel::client::kCompletionEventKind &&
         event.payload_as<::vossel::client::VosselCallResult>() != nullptr;
}

}  // namespace

::vossel::client::VosselGlobals build_interface_string_args(const std::filesystem::path& repository,
                                                            std::string identity, bool local_only) {
  ::vossel::client::VosselGlobals globals;
  globals.path = repository.string();
  globals.identity = std::move(identity);
  globals.offline = local_only ? 1 : 0;
  if (store_retention_requested(repository)) {
    globals.setting_18 = 1;
    globals.setting_19 = static_cast<std::uint64_t>(kFlowStoreRetention.count());
  }
  return globals;
}

std::vector<std::string> build_interface_path_array(const std::vector<std::filesystem::path>& paths,
                                                    const std::filesystem::path& base) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    const std::string text = path.string();
    out.push_back(text.starts_with('/') ? text : (base / path).string());
  }
  return out;
}

InterfaceMetadataArrays build_interface_metadata_arrays(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  InterfaceMetadataArrays out;
  for (const auto& [key, value] : entries) {
    out.keys.push_back(key);
    out.values.push_back(value);
    out.value_types.push_back(kMetadataTextValueType);
  }
  return out;
}

std::expected<EngineCallRun, vcs::VcsError> run_backend_engine_call_keeping_events(std::string_view name,
                                                                                 const LogScope& log_scope,
                                                                                 EngineCallEffect effect,
                                                                                 const EngineCallStarter& start) {
  CommandLogScope scope = log_backend_op_start(name);
  BackendOpContext context = init_backend_op_log_context(log_scope.progress);
  if (effect == EngineCallEffect::WritesThrough && log_scope.cancel.is_cancelled()) {
    context.clear_progress();
    const vcs::VcsError error = vcs::vcs_errors::Cancelled{};
    log_backend_op_failure(std::move(scope), error);
    return std::unexpected(error);
  }
  auto waiter = std::make_shared<CallWaiter>();
  VosselEventCallback callback = [inner = context.callback, waiter,
                                  log_name = std::string(name)](const VosselEvent& event) {
    inner(event);
    call_hook(event_hook_slot(), std::string_view(log_name), event);
    if (is_completion_event(event)) waiter->mark(true);
  };
  ::vossel::client::VosselCall call = start(std::move(callback));
  // The operation's cancellation reaches the engine call too: work of it
  // that can stop early (a clone's tree walk) stops; the rest runs on.
  // The waiter hears of it first, so the call's own end that the cancel
  // brings about is never taken for the call's outcome.
  auto registration = log_scope.cancel.on_cancel([waiter, engine_call = call]() mutable {
    waiter->mark(false);
    engine_call.cancel();
  });
  call_hook(started_hook_slot(), name);

  std::optional<std::int32_t> status;
  bool cancelled = false;
  // Cancellation is looked at first: when both are ready either may be
  // taken, and a write call is awaited either way.
  for (;;) {
    std::unique_lock lock(waiter->mutex);
    if (waiter->cancelled) {
      cancelled = true;
      break;
    }
    if (waiter->completion_seen) {
      lock.unlock();
      status = call.wait();  // resolves as soon as the callback has returned
      break;
    }
    // The timed wait covers a call that resolves without a completion event
    // (a failure to start or to delegate it).
    if (!waiter->wake.wait_for(lock, std::chrono::milliseconds(20),
                               [&] { return waiter->cancelled || waiter->completion_seen; })) {
      lock.unlock();
      if (call.wait_for(std::chrono::milliseconds(0))) {
        status = call.wait();
        break;
      }
    }
  }
  registration = {};

  if (cancelled) {
    // The operation stopped the moment the cancel was taken: a write call
    // that is still awaited reports no more progress for it. A carried one
    // that completed all the same did its work, and its outcome is taken.
    context.clear_progress();
    std::int32_t ended = -1;
    if (effect != EngineCallEffect::ReadOnly) ended = call.wait();
    if (effect != EngineCallEffect::WritesThrough || ended != 0) {
      const vcs::VcsError error = vcs::vcs_errors::Cancelled{};
      log_backend_op_failure(std::move(scope), error);
      return std::unexpected(error);
    }
    status = ended;
  }

  std::vector<VosselEvent> events = context.take_events();
  std::optional<vcs::VcsError> error;
  if (*status != 0) error = last_event_message_or_code(events, *status);
  context.clear_progress();
  log_stats_summaries(scope, events);
  if (error) {
    log_backend_op_failure(std::move(scope), *error);
    return EngineCallRun{std::move(events), std::move(error)};
  }
  log_backend_op_end(std::move(scope));
  return EngineCallRun{std::move(events), std::nullopt};
}

std::expected<std::vector<VosselEvent>, vcs::VcsError> run_backend_engine_call(std::string_view name,
                                                                              const LogScope& log_scope,
                                                                              EngineCallEffect effect,
                                                                              const EngineCallStarter& start) {
  auto run = run_backend_engine_call_keeping_events(name, log_scope, effect, start);
  if (!run) return std::unexpected(std::move(run).error());
  if (run->error) return std::unexpected(std::move(*run->error));
  return std::move(run->events);
}

EngineCallStartedHook install_engine_call_started_hook(EngineCallStartedHook hook) {
  return install_hook(started_hook_slot(), std::move(hook));
}

EngineCallEventHook install_engine_call_event_hook(EngineCallEventHook hook) {
  return install_hook(event_hook_slot(), std::move(hook));
}

}  // namespace tw2::vossel
