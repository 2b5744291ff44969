#pragma once
// The fixed table of the front end's commands (218 names). Constant data; any
// thread may read it.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tw2::dispatch {

enum class Mode {
  Spawned,        // arguments are read and the body runs as a task; the reply comes later
  CallingThread,  // arguments, body and reply all happen inside the dispatch call
};

// What a payload value must be, checked in full before the next argument is
// looked at. `Any` accepts every JSON value and leaves the check to the body,
// for values the body reads in more than one form or with wording of its own;
// the body then also checks the types of the arguments after it, project ids
// included (their presence and channels are still checked here). `Record` is
// checked in full by the decoder the body reads it with. `PathList` is a
// `TextList` whose elements are paths (the reader's wording differs).
enum class ArgType { Any, Text, Bool, Number, UInt, U8, U16, U32, USize, Object, Array, TextList, PathList, Record,
                     ProjectId, Channel };

// The decoder's reason when `value` is not such a record; nothing when it is.
using RecordCheck = std::optional<std::string> (*)(const nlohmann::json& value);

struct ArgDecl {
  std::string_view key;  // lowerCamelCase payload key
  bool optional;         // absent or null reads as nothing
  ArgType type;
  RecordCheck check = nullptr;  // for `Record`
};

// The shared states registered at set-up that a command may take.
enum class StateKind { AppState, Background, NoticePopup, NoticeRoute, ReadySlot, Capture, Telemetry, VideoServer,
                       VosselAuth, LogBus };

// What the window shell supplies beside the payload: a shared state, the
// application handle (always there), or the calling window (fails when the
// calling web view is not a window's own).
enum class ImplicitKind { State, AppHandle, CallingWindow };

struct ImplicitArg {
  ImplicitKind kind;
  StateKind state = StateKind::AppState;  // for ImplicitKind::State
  constexpr ImplicitArg(StateKind s) : kind(ImplicitKind::State), state(s) {}
  constexpr ImplicitArg(ImplicitKind k) : kind(k) {}
};

// A command's parameters in declaration order: every command declares its
// payload values first, then what the shell supplies, so the readers run
// through `args` and then through `implicit`, each in its own order, and the
// first that fails is the reply.
struct CommandEntry {
  std::string_view name;
  std::string_view module;
  Mode mode;
  std::span<const ArgDecl> args;          // payload values, reading order
  std::span<const ImplicitArg> implicit;  // read after `args`, in this order
  bool raw_body;                          // reads the raw request instead of JSON values
};

// All commands, sorted by name in byte order.
std::span<const CommandEntry> command_table();

// Exact, case-sensitive match over the whole name; nullptr when absent.
const CommandEntry* find_command(std::string_view name);

// `pattern` with each "{}" replaced by the next of `values`, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

// The parameter name a state reader reports ("state", "telemetry", ...).
std::string_view state_parameter(StateKind kind);

}  // namespace tw2::dispatch
