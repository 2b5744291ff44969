#pragma once
// Hands each invoke to its command: finds the name in the command table, reads
// the arguments in declaration order (payload values, then shared states, the
// application handle and the calling window as the command declares them; the
// first failure is the reply), runs
// the body (spawned commands on the task runtime, the others right here) and
// sends exactly one reply, also when the body throws.
//
// Bodies of subsystems that are not part of this build reply
// "<name> is not available in this build" until a body is installed.
//
// Threads: `dispatch_ipc_command` runs on the thread that delivers invokes;
// `set_body` and `manage` must happen before invokes arrive (set-up).

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "tw2/dispatch/command_table.hpp"
#include "tw2/dispatch/invoke.hpp"

namespace tw2::dispatch {

// Arguments as the body receives them: payload values by key (an absent
// optional value is absent here too) and the invoke's caller.
struct CommandArgs {
  const CommandEntry* command = nullptr;
  nlohmann::json values = nlohmann::json::object();
  std::string window;
  std::optional<std::uint64_t> page;  // the invoke's: the page that sent it
  RawRequest raw;  // for raw-body commands
  // The value under `key`, or nullptr when absent.
  const nlohmann::json* get(std::string_view key) const;
  // The page that sent the invoke: as it stood when the invoke arrived, or,
  // for an invoke that came without one, what `page_of` (see
  // CommandContext::page_of) says the window shows now; 0 without either.
  // A body runs later than the arrival, when a reload may have followed.
  std::uint64_t calling_page(const std::function<std::uint64_t(const std::string&)>& page_of) const;
};

// The body's result: a JSON value, or the error value sent to the page.
using CommandResult = std::expected<nlohmann::ordered_json, nlohmann::json>;
using Body = std::function<CommandResult(const CommandArgs&)>;
// Takes a body's result and sends it as the reply; callable from any thread,
// and only the first result counts. Dropping every copy without a result
// replies "the command ended without a reply".
using Finish = std::function<void(CommandResult)>;
// A body that may answer after it returns: it hands its work (with copies of
// what it needs of the arguments) elsewhere, which calls `finish`.
using DeferredBody = std::function<void(const CommandArgs&, Finish)>;

// Runs a task on the task runtime. Must not run it inline.
using Spawner = std::function<void(std::function<void()>)>;

class Dispatcher {
 public:
  explicit Dispatcher(Spawner spawn);

  // Installs the body of a command of the table; false for an unknown name.
  bool set_body(std::string_view name, Body body);
  bool set_deferred_body(std::string_view name, DeferredBody body);
  // Marks a shared state as registered (set-up); commands that take an
  // unregistered state fail with the state reader's error.
  void manage(StateKind kind);
  bool managed(StateKind kind) const;

  // True when the name is a command (the reply is then under way or sent);
  // false otherwise, with nothing sent: the caller rejects the invoke with
  // not_found_text.
  bool dispatch_ipc_command(Invoke& invoke);

  static std::string not_found_text(std::string_view name);
  static std::string not_available_text(std::string_view name);

  // Reads the arguments of `command` from `invoke`; the error is the reply text.
  std::expected<CommandArgs, std::string> read_arguments(const CommandEntry& command, Invoke& invoke) const;

 private:
  void run(const CommandEntry& command, Invoke invoke) const;
  Spawner spawn_;
  std::unordered_map<std::string_view, DeferredBody> bodies_;
  std::array<bool, 16> managed_{};
};

}  // namespace tw2::dispatch
