/*
 * Turns a command name and payload sent by a page into one reply. dispatch_ipc_command looks the
 * name up in the sorted command table and runs the command at once or hands it to the spawner; run
 * then reads the arguments as the table declares them, finds the installed body and gives it a
 * Finish that settles the reply. The reply's sink sits in shared state behind a mutex and goes to
 * the first answer, so later answers fall away. A channel destroyed unanswered sends an error of
 * its own, which keeps the page from waiting on a body that forgot it.
 */
#include "tw2/dispatch/dispatcher.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <regex>

#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::dispatch {

// --- reply channel -----------------------------------------------------------

IpcReply::IpcReply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

// The channel being overwritten answers first, because its sink goes away with the old state. The
// self check keeps an assignment to itself from ending a live channel with that error.
IpcReply& IpcReply::operator=(IpcReply&& other) noexcept {
  if (this != &other) {
    if (state_ && !answered()) send(false, "the command ended without a reply");
    state_ = std::move(other.state_);
  }
  return *this;
}

// state_ is empty once it has been moved out, so a moved-from channel stays silent and the one
// that took the state owes the answer.
IpcReply::~IpcReply() {
  if (state_ && !answered()) send(false, "the command ended without a reply");
}

void IpcReply::send(bool ok, nlohmann::ordered_json value) {
  if (!state_) return;
  Sink sink;
  {
    // The sink is taken under the lock, so of two threads answering at once one gets it and the
    // other finds none; the loser's value is dropped.
    std::lock_guard lock(state_->mutex);
    sink = std::move(state_->sink);
    // A moved-from function wrapper is left in an unspecified state, so it is cleared by hand for
    // answered() to test.
    state_->sink = nullptr;
  }
  // Called with the lock released, so a sink that answers again or asks answered() does not block
  // on a mutex its own thread holds.
  if (sink) sink(ok, std::move(value));
}

namespace {

// An error may quote a file name that is not UTF-8 (an exception's text
// does); the page gets it with U+FFFD for the bad bytes, not the writer's
// failure in place of the whole error.
void make_texts_utf8(nlohmann::ordered_json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (!is_valid_utf8(text)) text = lossy_text(text);
  } else if (value.is_structured()) {
    // Iterating an object yields its member values, and the reference lets nested strings be
    // replaced in place.
    for (auto& member : value) make_texts_utf8(member);
  }
}

}  // namespace

// Unlike error(), this sends the value as it stands: text that may not be UTF-8 has to be made so
// by whoever builds the result, as the record writers do with lossy_text.
void IpcReply::success(nlohmann::ordered_json value) { send(true, std::move(value)); }

void IpcReply::error(nlohmann::ordered_json value) {
  make_texts_utf8(value);
  send(false, std::move(value));
}

bool IpcReply::answered() const {
  // Without a state there is no answer left to give through this channel, so it counts as
  // answered.
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return !state_->sink;
}

// --- table look-up -----------------------------------------------------------

const CommandEntry* find_command(std::string_view name) {
  auto table = command_table();
  // A binary search: the table must stay sorted by name in byte order, or entries can be missed.
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const CommandEntry& c, std::string_view n) { return c.name < n; });
  // lower_bound stops at the first name not less than the one asked for, so an unknown name lands
  // on a neighbour or the end; the equality test turns both away.
  return it != table.end() && it->name == name ? &*it : nullptr;
}

// Replaces the `{}` marks from left to right in a single pass, so a value that itself contains
// `{}` is not filled again. Marks beyond the last value stay as text: "{} and {}" with the one
// value "a" gives "a and {}".
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 2) == "{}" && value != values.end()) {
      out += *value++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// These names appear in the `state not managed for field` error and are part of its text, so the
// mixed spelling (`vosselAuth` beside `video_server`) has to stay.
std::string_view state_parameter(StateKind kind) {
  switch (kind) {
    case StateKind::AppState: return "state";
    case StateKind::Background: return "background";
    case StateKind::NoticePopup: return "popup";
    case StateKind::NoticeRoute: return "routes";
    case StateKind::ReadySlot: return "ready";
    case StateKind::Capture: return "capture";
    case StateKind::Telemetry: return "telemetry";
    case StateKind::VideoServer: return "video_server";
    case StateKind::VosselAuth: return "vosselAuth";
    case StateKind::LogBus: return "log_bus";
  }
  return "state";
}

// Null means the key is absent, which differs from a pointer to a stored JSON null. The pointer
// leads into `values` and must not outlive it.
const nlohmann::json* CommandArgs::get(std::string_view key) const {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &*it;
}

// The page recorded with the invoke wins, since the window may show another one by the time a
// spawned body runs. Without a record page_of is asked, and without that the result is 0.
std::uint64_t CommandArgs::calling_page(const std::function<std::uint64_t(const std::string&)>& page_of) const {
  if (page) return *page;
  return page_of ? page_of(window) : 0;
}

// --- arguments ---------------------------------------------------------------

namespace {

// A json number may be stored signed or unsigned, hence the two tests. For a maximum of 255, 255
// fits in either form while 256 and -1 do not, and 1.5 is no integer at all.
bool fits_unsigned(const nlohmann::json& v, std::uint64_t max) {
  return (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) ||
         (v.is_number_integer() && v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max);
}

// An integer out of range is a wrong value; anything else that is not an
// unsigned integer is a wrong type, as the body readers word it.
std::optional<std::string> unsigned_error(const nlohmann::json& v, std::uint64_t max, std::string_view what) {
  if (fits_unsigned(v, max)) return std::nullopt;
  return v.is_number_integer() || v.is_number_unsigned() ? value_error_text(v, what) : type_error_text(v, what);
}

// The decoder's message for a value of the wrong type, or nothing when it fits.
std::optional<std::string> type_error(ArgType type, const nlohmann::json& v) {
  auto expected = [&](std::string_view what) { return type_error_text(v, what); };
  switch (type) {
    case ArgType::Any: return std::nullopt;
    case ArgType::Text: return v.is_string() ? std::nullopt : std::optional(expected("a string"));
    case ArgType::Bool: return v.is_boolean() ? std::nullopt : std::optional(expected("a boolean"));
    case ArgType::Number: return v.is_number() ? std::nullopt : std::optional(expected("f64"));
    case ArgType::UInt: return unsigned_error(v, UINT64_MAX, "u64");
    case ArgType::U8: return unsigned_error(v, 255, "u8");
    case ArgType::U16: return unsigned_error(v, 65535, "u16");
    case ArgType::U32: return unsigned_error(v, UINT32_MAX, "u32");
    case ArgType::USize: return unsigned_error(v, UINT64_MAX, "usize");
    case ArgType::Object: return v.is_object() ? std::nullopt : std::optional(expected("a map"));
    case ArgType::Array: return v.is_array() ? std::nullopt : std::optional(expected("a sequence"));
    case ArgType::TextList:
    case ArgType::PathList:
      // The first bad element decides the message: ["a", 2] reports the integer 2.
      if (!v.is_array()) return expected("a sequence");
      for (const auto& e : v)
        if (!e.is_string()) return type_error_text(e, type == ArgType::PathList ? "path string" : "a string");
      return std::nullopt;
    case ArgType::Record: return std::nullopt;  // the declaration's own check
    case ArgType::ProjectId:
      if (!v.is_string()) return expected("a formatted UUID string");
      if (auto parsed = vcs::parse_uuid_text(v.get<std::string>()); !parsed)
        return fill("UUID parsing failed: {}", {parsed.error()});
      return std::nullopt;
    case ArgType::Channel: return v.is_string() ? std::nullopt : std::optional(expected("a string"));
  }
  return std::nullopt;
}

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// "__CHANNEL__:" and then the page's channel number, nothing else.
bool is_channel_reference(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return false;
  auto number = text.substr(kChannelPrefix.size());
  std::uint32_t id = 0;
  // from_chars must consume the whole rest: `__CHANNEL__:7` passes, while `__CHANNEL__:7x`,
  // `__CHANNEL__:-1` and a number above 4294967295 do not.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
  return !number.empty() && ec == std::errc() && end == number.data() + number.size();
}

}  // namespace

Dispatcher::Dispatcher(Spawner spawn) : spawn_(std::move(spawn)) {}

bool Dispatcher::set_body(std::string_view name, Body body) {
  // A plain body becomes a deferred one that finishes before it returns. If it throws, finish is
  // not reached and run() answers instead.
  return set_deferred_body(name, [body = std::move(body)](const CommandArgs& args, Finish finish) {
    finish(body(args));
  });
}

bool Dispatcher::set_deferred_body(std::string_view name, DeferredBody body) {
  const CommandEntry* command = find_command(name);
  if (!command) return false;
  // Keyed by the table's own name, the one run() looks up; a second call replaces the first body.
  // The map has no lock here, so bodies belong in place before commands run on other threads.
  bodies_[command->name] = std::move(body);
  return true;
}

void Dispatcher::manage(StateKind kind) { managed_[static_cast<std::size_t>(kind)] = true; }

bool Dispatcher::managed(StateKind kind) const { return managed_[static_cast<std::size_t>(kind)]; }

std::string Dispatcher::not_found_text(std::string_view name) { return fill("Command {} not found", {name}); }

std::string Dispatcher::not_available_text(std::string_view name) {
  return fill("{} is not available in this build", {name});
}

// Returns the first fault found: raw body, then payload arguments in declaration order, then
// implicit ones. It may move a raw payload out of `invoke` but leaves the reply alone, which run()
// still needs.
std::expected<CommandArgs, std::string> Dispatcher::read_arguments(const CommandEntry& command, Invoke& invoke) const {
  CommandArgs out;
  out.command = &command;
  out.window = invoke.window;
  out.page = invoke.page;
  if (command.raw_body) {
    auto* raw = std::get_if<RawRequest>(&invoke.payload);
    if (!raw) return std::unexpected(std::string("expected a raw body"));
    out.raw = std::move(*raw);
  }
  // Past a value whose check is the body's, the body also checks the types
  // after it, so that its first failure stays the first in declaration order.
  bool body_checks_types = false;
  for (const auto& arg : command.args) {
    // Tested inside the loop, so a bytes payload is refused only when the command declares a
    // payload argument.
    auto* raw = std::get_if<RawRequest>(&invoke.payload);
    if (raw)
      return std::unexpected(fill(
          "command {} expected a value for key {} but the IPC call used a bytes payload", {command.name, arg.key}));
    const auto& payload = std::get<nlohmann::json>(invoke.payload);
    // A payload that is not an object has no keys: optional arguments are
    // absent, required ones missing.
    auto it = payload.is_object() ? payload.find(arg.key) : payload.end();
    if (!payload.is_object() || it == payload.end()) {
      if (arg.optional) continue;
      return std::unexpected(fill("command {} missing required key {}", {command.name, arg.key}));
    }
    // Null is a value: nothing for an optional argument, a type error for a
    // required one (a required `Any` passes it on to the body's own reader).
    if (it->is_null() && arg.optional) continue;
    // Worked out before the flag is set below, so an `Any` affects just the arguments after it. A
    // channel is checked regardless, because its text is read as a string further down.
    const bool checked_here = !body_checks_types || arg.type == ArgType::Channel;
    if (arg.type == ArgType::Any) body_checks_types = true;
    std::optional<std::string> message;
    if (checked_here) message = arg.type == ArgType::Record && arg.check ? arg.check(*it) : type_error(arg.type, *it);
    if (message)
      return std::unexpected(fill("invalid args `{}` for command `{}`: {}", {arg.key, command.name, *message}));
    if (arg.type == ArgType::Channel && !is_channel_reference(it->get<std::string>()))
      return std::unexpected(fill("invalid channel value `{}`, expected a string in the `{}ID` format",
                                  {it->get<std::string>(), kChannelPrefix}));
    // Project identifiers are keys of the program's tables: one spelling.
    // One the body checks stays as sent, for the body's reader to refuse.
    std::expected<std::string, std::string> id = std::unexpected(std::string());
    // The string test is needed for an identifier that follows an `Any`, whose type has not been
    // checked here.
    if (arg.type == ArgType::ProjectId && it->is_string()) id = vcs::parse_uuid_text(it->get<std::string>());
    // `id` still holds an error for other argument types and for an identifier that did not parse;
    // those are stored as sent.
    out.values[std::string(arg.key)] = id ? nlohmann::json(*id) : *it;
  }
  for (const auto& implicit : command.implicit) {
    switch (implicit.kind) {
      case ImplicitKind::State:
        if (!managed_[static_cast<std::size_t>(implicit.state)])
          return std::unexpected(fill(
              "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
              {state_parameter(implicit.state), command.name}));
        break;
      case ImplicitKind::AppHandle:
        break;  // every web view belongs to the application
      case ImplicitKind::CallingWindow:
        if (!invoke.from_window_webview) return std::unexpected(std::string("current webview is not a WebviewWindow"));
        break;
    }
  }
  return out;
}

void Dispatcher::run(const CommandEntry& command, Invoke invoke) const {
  auto args = read_arguments(command, invoke);
  if (!args) return invoke.reply.error(args.error());
  // Looked up after the arguments are read, so a bad argument is reported even for a command that
  // has no body.
  auto body = bodies_.find(command.name);
  if (body == bodies_.end()) return invoke.reply.error(not_available_text(command.name));
  // Shared between finish and the handlers below. When the last holder lets go without an answer,
  // the channel's destructor sends one.
  auto reply = std::make_shared<IpcReply>(std::move(invoke.reply));
  Finish finish = [reply](CommandResult result) {
    if (result) reply->success(std::move(*result));
    else reply->error(std::move(result.error()));
  };
  // A throwing body still answers, with the exception's text.
  try {
    body->second(*args, std::move(finish));
  } catch (const std::exception& e) {
    // If the body had already finished before it threw, its answer stands and this one is dropped.
    reply->error(e.what());
  } catch (...) {
    reply->error("the command failed with an unknown error");
  }
}

// False leaves `invoke` whole and unanswered, so the caller can still reply through it. After true
// it has been moved from, and the answer comes through the channel, refused arguments included.
bool Dispatcher::dispatch_ipc_command(Invoke& invoke) {
  const CommandEntry* command = find_command(invoke.command);
  if (!command) return false;
  if (command->mode == Mode::CallingThread) {
    run(*command, std::move(invoke));
  } else {
    // A std::function must be copyable, so the invoke with its channel travels behind a shared
    // pointer.
    auto task = std::make_shared<Invoke>(std::move(invoke));
    // The task keeps `this`, so the dispatcher must outlive the tasks it spawns.
    spawn_([this, command, task] { run(*command, std::move(*task)); });
  }
  return true;
}

}  // namespace tw2::dispatch
