#include <asio/awaitable.hpp>

#include "client_frame.hpp"
#include "debug_text.hpp"
#include "remote_wiring.hpp"
#include "vossel/client/file.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/file_calls/history_call.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/file_calls/write_call.hpp"
#include "vossel/path/path_is_inside.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::file {
namespace {

namespace fs = std::filesystem;
using detail::CallPlan;
using detail::Outcome;
using detail::RecordText;

constexpr std::string_view kWriteSpan = "vossel::file::write";
constexpr std::string_view kHistorySpan = "vossel::file::history";
constexpr std::uint32_t kWriteService = 46;
constexpr std::uint32_t kHistoryService = 32;
constexpr std::string_view kStageSpan = "vossel::file::stage";
constexpr std::uint32_t kStageService = 39;

// Interface texts are read lossily: a byte that is no UTF-8 names the
// replacement character, as the text was shown in the argument log line.
std::string lossy(std::string_view text) { return error_set::decode_utf8_lossy(text); }

std::optional<std::string> unless_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return lossy(text);
}

VosselCall start_write(VosselGlobals globals, VosselFileWriteArgs args, std::optional<VosselEventCallback> callback,
                       bool read_only) {
  CallPlan plan{kWriteSpan, kWriteService, detail::Road::Repository, true, false, std::any(args), args.debug()};
  vossel::file::VosselFileWriteArgs engine;
  engine.address = unless_empty(args.address);
  if (!args.path.empty()) engine.path = detail::absolute_call_path(lossy(args.path), globals.working_directory).string();
  engine.revision = unless_empty(args.revision);
  // The engine resolves relative paths against the process's folder; the
  // call's working directory comes first.
  const std::string output = lossy(args.output);
  engine.output = output.empty() ? output : detail::absolute_call_path(output, globals.working_directory).string();
  // An older revision a sync brought in has its content on the server only;
  // the session opens when a read first misses the local store.
  vossel::repository::RemoteStorageConnector storage;
  if (globals.offline == 0 && globals.local == 0)
    storage = [](vossel::repository::SharedRepository repository)
        -> asio::awaitable<vossel::repository::SharedRepository> {
      co_return detail::with_remote_storage_on_demand(std::move(repository));
    };
  // The argument log line shows the caller's record as it was given.
  detail::CallBody body = [engine = std::move(engine), text = args.debug(), read_only,
                           storage = std::move(storage)](fs::path absolute) -> asio::awaitable<Outcome> {
    if (read_only) {
      auto record = co_await vossel::file::write_read_only(std::move(absolute), engine, text, storage);
      co_return detail::result_of(record);
    }
    auto record = co_await vossel::file::write(std::move(absolute), engine, text, storage);
    co_return detail::result_of(record);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

}  // namespace

std::string VosselFileWriteArgs::debug() const {
  return RecordText("VosselFileWriteArgs")
      .text("address", address)
      .text("path", path)
      .text("revision", revision)
      .text("output", output)
      .done();
}

std::string VosselFileHistoryArgs::debug() const {
  return RecordText("VosselFileHistoryArgs")
      .text("path", path)
      .text("revision", revision)
      .text("branch", branch)
      .number("length", length)
      .number("depth", depth)
      .done();
}

std::string VosselFileStageArgs::debug() const {
  return RecordText("VosselFileStageArgs")
      .texts("paths", paths)
      .number("case_change", case_change)
      .number("scan", scan)
      .done();
}

VosselCall stage(VosselGlobals globals, VosselFileStageArgs args, std::optional<VosselEventCallback> callback) {
  CallPlan plan{kStageSpan, kStageService, detail::Road::Repository, true, false, std::any(args), args.debug()};
  vossel::file::VosselFileStageArgs engine;
  for (const auto& given : args.paths)
    engine.paths.push_back(detail::absolute_call_path(given, globals.working_directory).string());
  engine.case_change = args.case_change;
  engine.scan = args.scan;
  // The argument log line shows the caller's record as it was given.
  detail::CallBody body = [engine = std::move(engine), text = args.debug()](fs::path absolute) -> asio::awaitable<Outcome> {
    auto record = co_await vossel::file::stage(std::move(absolute), engine, text);
    co_return detail::result_of(record);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

VosselCall write(VosselGlobals globals, VosselFileWriteArgs args, std::optional<VosselEventCallback> callback) {
  // A destination outside the working copy needs no write token: the
  // read-only twin writes it without waiting behind a running write call.
  // A repository path that cannot be made absolute keeps the write call.
  const fs::path repository = detail::absolute_call_path(globals.path, globals.working_directory);
  bool outside = false;
  if (repository.is_absolute()) {
    const auto base = detail::checked_call_path("", globals.working_directory);
    const std::optional<std::string> current_dir = base ? std::optional<std::string>(base->string()) : std::nullopt;
    outside = !path::path_is_inside(lossy(args.output), repository.string(), current_dir);
  }
  return start_write(std::move(globals), std::move(args), std::move(callback), outside);
}

VosselCall write_read_only(VosselGlobals globals, VosselFileWriteArgs args, std::optional<VosselEventCallback> callback) {
  return start_write(std::move(globals), std::move(args), std::move(callback), true);
}

VosselCall history(VosselGlobals globals, VosselFileHistoryArgs args, std::optional<VosselEventCallback> callback) {
  CallPlan plan{kHistorySpan, kHistoryService, detail::Road::Repository, true, false, std::any(args), args.debug()};
  vossel::file::VosselFileHistoryArgs engine;
  engine.path = lossy(args.path);
  engine.revision = lossy(args.revision);
  engine.branch = lossy(args.branch);
  engine.length = args.length;
  engine.depth = args.depth;
  const bool remote_reads = globals.offline == 0 && globals.local == 0;
  // The argument log line shows the caller's record as it was given.
  detail::CallBody body = [engine = std::move(engine), text = args.debug(),
                           remote_reads](fs::path absolute) -> asio::awaitable<Outcome> {
    vossel::file::FileHistoryServices services;
    // The branch's head and a named revision may be known only to the server.
    auto connect = co_await detail::configured_connector(absolute);
    services.connect = std::move(connect);
    // Revisions a sync brought in may have blocks only the server holds.
    if (remote_reads)
      services.storage = [](vossel::repository::SharedRepository repository)
          -> asio::awaitable<vossel::repository::SharedRepository> {
        auto connecting = detail::with_remote_storage(std::move(repository));
        co_return co_await std::move(connecting);
      };
    auto record = co_await vossel::file::history(std::move(absolute), engine, std::move(services), text);
    co_return detail::result_of(record);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

}  // namespace vossel::client::file
