#pragma once
// The execution context of an engine call: the per-call record that every task
// working for the call can reach (its working directory, event relay and call
// switches live there). Engine code asks for the context of the task it runs
// in; tasks run inside a context through context_carry.hpp.
//
// The engine's call entry points (the client interface and the
// execution-context code of the links and transport layers) create one per
// call and add the call's further settings as they need them.
//
// The current context is a per-thread slot that an executor wrapper sets
// around every step of a task (context_carry.hpp), so it follows the task
// across threads. The record itself is shared and immutable once published.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vossel/storage/engine_events.hpp"

namespace vossel::storage {

// The identity a call acts as once its first repository open settled one;
// shared by every copy of the call's context. Safe from any thread: one
// mutex, never held beyond a copy.
class CallIdentitySlot {
 public:
  std::optional<std::string> get() const;
  // Keeps `identity` unless the slot holds one already; whether it did.
  bool fill_if_empty(const std::string& identity);

 private:
  mutable std::mutex lock_;
  std::optional<std::string> identity_;  // guarded by lock_
};

// The options record a caller may give its call; the state reads hand two of
// its flag bytes to the content store with every read.
struct ExecutionReadOptions {
  std::uint8_t setting_a = 0;
  std::uint8_t setting_d = 0;
};

struct ExecutionContext {
  // Events: an optional filter run before anything is queued, and the
  // non-owning handle of the call's event channel (event_channel.hpp).
  EventFilter event_filter = nullptr;
  EventSender event_sender;
  // The call's changes are worked out but not written (the `--dry-run`
  // mode): working-copy operations succeed without touching the disk and
  // mutable-store writes are discarded (each layer says how).
  bool dry_run = false;
  // The call writes and caches no modified-time records and no probe file.
  bool records_off = false;
  // The call's force switch: filtering code admits every path, and checks
  // that would refuse (a stale staged state, an existing destination) give way.
  bool filter_bypass = false;
  // A layer's new staged state id is not written into its configuration.
  bool layer_records_off = false;
  // A branch head moves without its status and history records (a caller
  // that keeps its own, such as a replay of another line's heads).
  bool history_off = false;
  // Placement of the call's reads: never both local_only and remote_only;
  // stay_local is treated like local_only.
  bool local_only = false;
  bool remote_only = false;
  bool stay_local = false;
  // The identity the caller gave the call; it wins over the repository's
  // configured one and over the one the remote's sign-in found.
  std::optional<std::string> given_identity;
  // Filled by the call's first repository open with the identity it settled.
  std::shared_ptr<CallIdentitySlot> identity_slot = std::make_shared<CallIdentitySlot>();
  // The repository open keeps the call's store pair for the rest of the
  // process (no store cache that forgets them, no modified-time bucket files).
  bool in_memory_stores = false;
  // The repository open gives the stores it opens no maintenance limits,
  // whatever the repository's store settings say.
  bool store_limits_off = false;
  // Uploaded payloads stay in the local store for this call's repository
  // handles (they are otherwise free to be evicted once the server has them).
  bool keep_uploaded_payloads = false;
  // Keeps the real mutable store in dry-run mode, for calls whose dry run
  // still has to record what it found.
  bool keep_mutable_store_in_dry_run = false;
  // Progress reporting: 0 none, 1 progress, 2 and more detailed progress,
  // at most once per `event_interval_ms` (0: the operation's default).
  std::uint32_t event_level = 0;
  std::uint32_t event_interval_ms = 0;
  // The caller asks the call's stores to stay open for this many seconds
  // after the call (0: the default), so that its next call reuses them.
  bool store_retention = false;
  std::uint64_t store_retention_seconds = 0;
  // How far a layer's revision is searched for in the histories: at most
  // this many layer revisions (0: 1000), and with `history_search_nearest`
  // older main revisions too when the requested one has no match.
  std::uint32_t history_search_limit = 0;
  bool history_search_nearest = false;
  // A clone keeps its tree's file metadata in the local store for working
  // offline, unless the clone's caller decides otherwise.
  bool offline_cache = false;
  // The call holds back output meant for a person reading the log: a
  // commit's history weave then writes no "Stored history for {} nodes"
  // warning. No call the application makes sets it.
  bool output_held = false;
  // The call's entry logs a failure once, as it relays the call's completion;
  // the engine frames inside the call then relay their outcomes unlogged.
  bool entry_logs_failure = false;
  // Per-call values of "VOSSEL_GLOBAL_PATH", "VOSSEL_AUTH_PATH" and
  // "VOSSEL_AUTH_STORE": absent falls back to the environment, an empty inner
  // value unsets the setting for this call (vossel/base/context_settings.hpp).
  std::optional<std::optional<std::string>> global_path_override;
  std::optional<std::optional<std::string>> auth_path_override;
  std::optional<std::optional<std::string>> auth_store_override;
  // None: the read flags it would give are 0.
  std::optional<ExecutionReadOptions> read_options;
  // Set on a copy made for a part of a call (one that holds some events
  // back, say): the call's own context, under whose address the call's
  // records (its cancellation, identity, call id) are kept. Null on the
  // call's own context; the copy must not outlive it.
  const ExecutionContext* copied_from = nullptr;
};

// The address the call's records are kept under: the call's own context,
// also for a copy of it.
inline const ExecutionContext* call_record_key(const ExecutionContext& context) {
  return context.copied_from != nullptr ? context.copied_from : &context;
}

// A new shared reference to the context installed for the running task, or
// null when none is installed. Never fails.
std::shared_ptr<ExecutionContext> try_current_execution_context();

// The context of the running engine task. Engine calls always install one;
// a task without one is a programming error and stops the process with
// "ExecutionContext not set on VOSSEL_CONTEXT".
std::shared_ptr<ExecutionContext> current_execution_context();

// Installs `context` (null: none) as the current context of this thread until
// the scope ends, then restores the previous one. Scopes nest; each must end
// on the thread that began it.
class ExecutionContextScope {
 public:
  explicit ExecutionContextScope(std::shared_ptr<ExecutionContext> context);
  ~ExecutionContextScope();
  ExecutionContextScope(const ExecutionContextScope&) = delete;
  ExecutionContextScope& operator=(const ExecutionContextScope&) = delete;

 private:
  std::shared_ptr<ExecutionContext> previous_;
};

}  // namespace vossel::storage
