// The branch calls that change which branch a working copy is on or where
// a branch points: create, switch and reset.

#include <asio/awaitable.hpp>

#include "client_frame.hpp"
#include "debug_text.hpp"
#include "remote_wiring.hpp"
#include "sync_wiring.hpp"
#include "vossel/branch_create/branch_create.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/switch/branch_switch.hpp"
#include "vossel/sync/branch_reset.hpp"
#include "vossel/sync/sync_request.hpp"
#include "vossel/sync/sync_services.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::branch {
namespace {

namespace fs = std::filesystem;
using detail::CallPlan;
using detail::Outcome;
using detail::RecordText;
using ChangeRepoOutcome = vossel::repository::CallOutcome;
using vossel::repository::SharedRepository;

// Each span serves its call twice, in the CallPlan and again in run_repository_call. Passing the
// same constant to both keeps the two names in step.
constexpr std::string_view kCreateSpan = "vossel::branch::create";
constexpr std::string_view kSwitchSpan = "vossel::branch::switch";
constexpr std::string_view kResetSpan = "vossel::branch::reset";
constexpr std::uint32_t kCreateService = 7;
constexpr std::uint32_t kSwitchService = 22;
constexpr std::uint32_t kResetService = 23;

// Turns an empty text into nullopt, so that the engine sees a value left out and not an empty one.
// create uses it for `id` and switch_branch for `revision`. A text of a single blank is not empty
// and passes through.
std::optional<std::string> text_unless_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The synchronisation's services with the repository's remote, as the
// revision sync wires them.
sync::SyncServices remote_sync_services(const vossel::repository::Repository& repository) {
  // The local services are the base, and two members are set on top of them. With no remote_url
  // configured, the display text keeps whatever local_sync_services gave it.
  sync::SyncServices services = detail::local_sync_services();
  services.connect = detail::remote_connector_of(repository);
  if (repository.config.remote_url) services.remote_display = *repository.config.remote_url;
  return services;
}

// A writing call of the engine's frame around `frame_body`.
VosselCall start_writing(std::string_view span, std::uint32_t service, std::any record, std::string debug,
                         VosselGlobals globals, std::optional<VosselEventCallback> callback,
                         vossel::repository::CallBody frame_body) {
  // `debug` is copied into the plan and again into the closure below, since both carry the text.
  // `record` is moved, so it must be complete before this function is called.
  CallPlan plan{span, service, detail::Road::Repository, true, false, std::move(record), debug};
  // A coroutine lambda reads its captures from the closure object, not from its own frame. The
  // closure must therefore outlive the awaited call, and start_call is handed the whole of it.
  detail::CallBody body = [span, debug, frame_body = std::move(frame_body)](fs::path absolute) -> asio::awaitable<Outcome> {
    auto outcome = co_await vossel::repository::run_repository_call(
        span, std::move(absolute), vossel::repository::CallForm::Writing, debug, frame_body);
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

}  // namespace

std::string VosselBranchCreateArgs::debug() const {
  return RecordText("VosselBranchCreateArgs").text("branch", branch).text("category", category).text("id", id).done();
}

std::string VosselBranchSwitchArgs::debug() const {
  return RecordText("VosselBranchSwitchArgs")
      .text("branch", branch)
      .text("revision", revision)
      .number("reset", reset)
      .number("bare", bare)
      .done();
}

std::string VosselBranchResetArgs::debug() const {
  return RecordText("VosselBranchResetArgs").text("revision", revision).text("branch", branch).done();
}

VosselCall create(VosselGlobals globals, VosselBranchCreateArgs args, std::optional<VosselEventCallback> callback) {
  // Taken first, because `args` is moved into the plan's record at the end. The engine's record is
  // filled by copying for the same reason.
  std::string debug = args.debug();
  vossel::branch::VosselBranchCreateArgs engine;
  engine.branch = args.branch;
  engine.category = args.category;
  // Branch and category go through as given, even when empty; an empty id becomes no id.
  engine.id = text_unless_empty(args.id);
  // Either flag is enough: local 0 with offline 1 still gives true. It is kept as a plain bool
  // because `globals` is moved away before the frame body can use it.
  const bool local = globals.local != 0 || globals.offline != 0;
  vossel::repository::CallBody frame_body = [engine,
                                             local](SharedRepository repository) -> asio::awaitable<ChangeRepoOutcome> {
    // A forced re-creation deletes the name's old holder on the server,
    // unless the call stays local.
    vossel::branch::BranchCreateServices services;
    if (!local) services.connect = detail::remote_connector_of(*repository);
    auto created = co_await vossel::branch::create_branch(*repository, services, engine);
    co_return vossel::branch::make_call_result_record(created);
  };
  return start_writing(kCreateSpan, kCreateService, std::any(std::move(args)), std::move(debug), std::move(globals),
                       std::move(callback), std::move(frame_body));
}

VosselCall switch_branch(VosselGlobals globals, VosselBranchSwitchArgs args,
                         std::optional<VosselEventCallback> callback) {
  std::string debug = args.debug();
  sync::VosselBranchSwitchArgs engine;
  engine.branch = args.branch;
  // An empty revision reaches the engine as nullopt, while reset below hands its revision on as it
  // stands.
  engine.revision = text_unless_empty(args.revision);
  engine.reset = args.reset;
  engine.bare = args.bare;
  // `engine` is captured by value, since the body may run after this function has returned and its
  // locals are gone.
  vossel::repository::CallBody frame_body = [engine](SharedRepository repository) -> asio::awaitable<ChangeRepoOutcome> {
    // The services are wired from the repository as it was opened; the switch itself works on the
    // connected one. Both are locals of the coroutine, so the references given to the engine hold
    // while it is suspended.
    const sync::SyncServices services = remote_sync_services(*repository);
    // A branch known only on the server brings its content through it.
    const SharedRepository connected = co_await detail::with_remote_storage(repository);
    auto switched = co_await branch_switch::switch_branch(*connected, services, engine);
    co_return vossel::repository::outcome_of(switched);
  };
  return start_writing(kSwitchSpan, kSwitchService, std::any(std::move(args)), std::move(debug), std::move(globals),
                       std::move(callback), std::move(frame_body));
}

VosselCall reset(VosselGlobals globals, VosselBranchResetArgs args, std::optional<VosselEventCallback> callback) {
  std::string debug = args.debug();
  // The fields are filled by position, revision before branch. Both are texts, so swapping them
  // could still compile and would reset to the wrong thing.
  sync::VosselBranchResetArgs engine{args.revision, args.branch};
  vossel::repository::CallBody frame_body = [engine](SharedRepository repository) -> asio::awaitable<ChangeRepoOutcome> {
    const sync::SyncServices services = remote_sync_services(*repository);
    // The local shared pointer keeps the connected repository alive while reset_branch works on a
    // plain reference to it.
    const SharedRepository connected = co_await detail::with_remote_storage(repository);
    auto done = co_await sync::reset_branch(*connected, services, engine);
    co_return vossel::repository::outcome_of(done);
  };
  return start_writing(kResetSpan, kResetService, std::any(std::move(args)), std::move(debug), std::move(globals),
                       std::move(callback), std::move(frame_body));
}

}  // namespace vossel::client::branch
