/*
 * Adapts unstage, branch create and branch switch to one common call shape and registers them with
 * the change engine. Each start function unpacks its type-erased arguments, fills the engine's own
 * request and builds a plan with a coroutine body. It then moves both into start_call together
 * with the globals and the callback. The body receives the absolute repository path, awaits the
 * engine operation and converts the outcome with result_of. Unstage and switch open the repository
 * through run_repository_call in its writing form, while create hands the path straight to the
 * engine.
 */
#include "engine_entries.hpp"

#include <mutex>

#include "client_frame.hpp"
#include "remote_wiring.hpp"
#include "sync_wiring.hpp"
#include "tw2/vossel/change_engine_entries.hpp"
#include "vossel/branch_create/branch_create.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/switch/branch_switch.hpp"
#include "vossel/unstage/unstage_run.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_bridge {

namespace {

namespace cd = ::vossel::client::detail;
namespace ce = vossel::change_engine;
using ::vossel::client::VosselCall;
using ::vossel::client::VosselEventCallback;
using ::vossel::client::VosselGlobals;

VosselCall start_unstage(VosselGlobals globals, std::any arguments, VosselEventCallback callback) {
  // The pointer form of any_cast returns null on a type mismatch instead of throwing. The path
  // list is then empty.
  const auto* args = std::any_cast<ce::VosselFileUnstageArgs>(&arguments);
  std::vector<std::string> paths = args ? args->paths : std::vector<std::string>{};
  // The text gives the number of paths, not the paths: three give "VosselFileUnstageArgs { paths:
  // [3 items...] }". It has to be built before the list is moved into the body below.
  std::string debug = "VosselFileUnstageArgs { paths: [" + std::to_string(paths.size()) + " items...] }";
  cd::CallPlan plan{"vossel::file::unstage", 0, cd::Road::Repository, false, false, std::any(), debug};
  // A coroutine lambda reads its captures from the lambda object, not from the coroutine frame, so
  // that object must live until the coroutine ends. start_call takes it over by move.
  cd::CallBody body = [paths = std::move(paths), debug](std::filesystem::path absolute) -> asio::awaitable<cd::Outcome> {
    std::vector<std::string> targets;
    // One empty path names the whole working copy.
    for (const auto& p : paths) targets.push_back(p.empty() ? absolute.string() : p);
    ::vossel::repository::CallBody frame = [targets](::vossel::repository::SharedRepository repository)
        -> asio::awaitable<::vossel::repository::CallOutcome> {
      auto done = co_await ::vossel::unstage::unstage_paths(std::move(repository),
                                                            ::vossel::unstage::UnstageRequest{targets, {}, nullptr});
      co_return ::vossel::repository::outcome_of(done);
    };
    // The path is moved away here, so the loop above must already have used it for the empty-path
    // case.
    auto outcome = co_await ::vossel::repository::run_repository_call(
        "vossel::file::unstage", std::move(absolute), ::vossel::repository::CallForm::Writing, debug, std::move(frame));
    co_return cd::result_of(outcome);
  };
  return cd::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

VosselCall start_branch_create(VosselGlobals globals, std::any arguments, VosselEventCallback callback) {
  const auto* args = std::any_cast<ce::VosselBranchCreateArgs>(&arguments);
  ::vossel::branch::VosselBranchCreateArgs engine;
  if (args) {
    engine.branch = args->branch;
    engine.category = args->category;
    // An empty id means none was given, and the engine's default for the field stays in place.
    if (!args->id.empty()) engine.id = args->id;
  }
  // The debug text is taken while the request is still whole; the body's capture moves it away.
  std::string debug = ::vossel::branch::debug_form(engine);
  cd::CallPlan plan{"vossel::branch::create", 0, cd::Road::Repository, false, false, std::any(), debug};
  cd::CallBody body = [engine = std::move(engine)](std::filesystem::path absolute) -> asio::awaitable<cd::Outcome> {
    auto outcome = co_await ::vossel::branch::create(engine, std::move(absolute));
    co_return cd::result_of(outcome);
  };
  return cd::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

VosselCall start_branch_switch(VosselGlobals globals, std::any arguments, VosselEventCallback callback) {
  const auto* args = std::any_cast<ce::VosselBranchSwitchArgs>(&arguments);
  ::vossel::sync::VosselBranchSwitchArgs engine;
  if (args) {
    // Empty text stands for "not given", for the branch and the revision alike, so the engine's
    // defaults remain for whichever is missing.
    if (!args->branch.empty()) engine.branch = args->branch;
    if (!args->revision.empty()) engine.revision = args->revision;
    engine.reset = args->reset;
    engine.bare = args->bare;
  }
  cd::CallPlan plan{"vossel::branch::switch", 0, cd::Road::Repository, false, false, std::any(), ""};
  cd::CallBody body = [engine = std::move(engine)](std::filesystem::path absolute) -> asio::awaitable<cd::Outcome> {
    ::vossel::repository::CallBody frame = [engine](::vossel::repository::SharedRepository repository)
        -> asio::awaitable<::vossel::repository::CallOutcome> {
      ::vossel::sync::SyncServices services = cd::local_sync_services();
      // The connector and the display address come from the opened repository, so they can be set
      // only inside the frame. Without a configured remote the display keeps its default.
      services.connect = cd::remote_connector_of(*repository);
      if (repository->config.remote_url) services.remote_display = *repository->config.remote_url;
      const auto connected = co_await cd::with_remote_storage(repository);
      // The switch works on the repository that with_remote_storage returned, not on the one the
      // frame was given. That handle and the services are locals of this coroutine, so they stay
      // alive across the await.
      auto switched = co_await ::vossel::branch_switch::switch_branch(*connected, services, engine);
      co_return ::vossel::repository::outcome_of(switched);
    };
    auto outcome = co_await ::vossel::repository::run_repository_call(
        "vossel::branch::switch", std::move(absolute), ::vossel::repository::CallForm::Writing, "", std::move(frame));
    co_return cd::result_of(outcome);
  };
  return cd::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

}  // namespace

void ensure_engine_entries_installed() {
  static std::once_flag once;
  // Callers arriving at the same time wait here until all three entries are in place. If an
  // installation throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    ce::install_missing_engine_entry(ce::MissingEngineOperation::FileUnstage, start_unstage);
    ce::install_missing_engine_entry(ce::MissingEngineOperation::BranchCreate, start_branch_create);
    ce::install_missing_engine_entry(ce::MissingEngineOperation::BranchSwitch, start_branch_switch);
  });
}

}  // namespace tw2::vossel_bridge
