// The file calls that change or describe paths of the working copy: stage
// move, unstage, reset, info and hash. Their bodies are the engine's own
// calls, which hold the write token themselves where they write.

#include <asio/awaitable.hpp>

#include "client_frame.hpp"
#include "debug_text.hpp"
#include "remote_wiring.hpp"
#include "vossel/client/file.hpp"
#include "vossel/file_calls/hash_call.hpp"
#include "vossel/file_calls/info_call.hpp"
#include "vossel/file_calls/reset_call.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/file_calls/unstage_call.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::file {
namespace {

namespace fs = std::filesystem;
using detail::CallPlan;
using detail::Outcome;
using detail::RecordText;

constexpr std::string_view kStageMoveSpan = "vossel::file::stage_move";
constexpr std::string_view kUnstageSpan = "vossel::file::unstage";
constexpr std::string_view kResetSpan = "vossel::file::reset";
constexpr std::string_view kInfoSpan = "vossel::file::info";
constexpr std::string_view kHashSpan = "vossel::file::hash";
constexpr std::uint32_t kStageMoveService = 41;
constexpr std::uint32_t kUnstageService = 45;
constexpr std::uint32_t kResetService = 37;
constexpr std::uint32_t kInfoService = 29;
constexpr std::uint32_t kHashService = 31;

// Each path made absolute against the call's folder; an empty path stays
// empty: it names the whole working copy.
std::vector<std::string> absolute_paths(const std::vector<std::string>& paths, const std::string& working_directory) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& given : paths)
    out.push_back(given.empty() ? given : detail::absolute_call_path(given, working_directory).string());
  return out;
}

}  // namespace

std::string VosselFileStageMoveArgs::debug() const {
  return RecordText("VosselFileStageMoveArgs").text("from_path", from_path).text("to_path", to_path).done();
}

std::string VosselFileUnstageArgs::debug() const {
  return RecordText("VosselFileUnstageArgs").texts("paths", paths).done();
}

std::string VosselFileResetArgs::debug() const {
  return RecordText("VosselFileResetArgs").texts("paths", paths).text("revision", revision).number("purge", purge).done();
}

std::string VosselFileInfoArgs::debug() const {
  return RecordText("VosselFileInfoArgs")
      .texts("paths", paths)
      .text("revision", revision)
      .number("local", local)
      .number("filtered", filtered)
      .done();
}

std::string VosselFileHashArgs::debug() const {
  return RecordText("VosselFileHashArgs").texts("paths", paths).done();
}

VosselCall stage_move(VosselGlobals globals, VosselFileStageMoveArgs args, std::optional<VosselEventCallback> callback) {
  CallPlan plan{kStageMoveSpan, kStageMoveService, detail::Road::Repository, true, false, std::any(args), args.debug()};
  vossel::file::VosselFileStageMoveArgs engine;
  engine.from_path = detail::absolute_call_path(args.from_path, globals.working_directory).string();
  engine.to_path = detail::absolute_call_path(args.to_path, globals.working_directory).string();
  // The argument log line shows the caller's record as it was given.
  detail::CallBody body = [engine = std::move(engine), text = args.debug()](fs::path absolute) -> asio::awaitable<Outcome> {
    auto record = co_await vossel::file::stage_move(std::move(absolute), engine, text);
    co_return detail::result_of(record);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

VosselCall unstage(VosselGlobals globals, VosselFileUnstageArgs args, std::optional<VosselEventCallback> callback) {
  CallPlan plan{kUnstageSpan, kUnstageService, detail::Road::Repository, true, false, std::any(args), args.debug()};
  vossel::file::VosselFileUnstageArgs engine{absolute_paths(args.paths, globals.working_directory)};
  detail::CallBody body = [engine = std::move(engine)](fs::path absolute) -> asio::awaitable<Outcome> {
    auto record = co_await vossel::file::unstage(std::move(absolute), engine);
    co_return detail::result_of(record);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

VosselCall reset(VosselGlobals globals, VosselFileResetArgs args, std::optional<VosselEventCallback> callback) {
  CallPlan plan{kResetSpan, kResetService, detail::Road::Repository, true, false, std::any(args), args.debug()};
  vossel::file::VosselFileResetArgs engine;
  engine.paths = absolute_paths(args.paths, globals.working_directory);
  if (!args.revision.empty()) engine.revision = args.revision;
  engine.purge = args.purge != 0;
  // An older revision a sync brought in has its content on the server only;
  // the session opens when a read first misses the local store.
  vossel::repository::RemoteStorageConnector storage;
  if (globals.offline == 0 && globals.local == 0)
    storage = [](vossel::repository::SharedRepository repository)
        -> asio::awaitable<vossel::repository::SharedRepository> {
      co_return detail::with_remote_storage_on_demand(std::move(repository));
    };
  detail::CallBody body = [engine = std::move(engine), storage = std::move(storage)](
                              fs::path absolute) -> asio::awaitable<Outcome> {
    auto record = co_await vossel::file::reset(std::move(absolute), engine, nullptr, storage);
    co_return detail::result_of(record);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

VosselCall info(VosselGlobals globals, VosselFileInfoArgs args, std::optional<VosselEventCallback> callback) {
  CallPlan plan{kInfoSpan, kInfoService, detail::Road::Repository, true, false, std::any(args), args.debug()};
  vossel::file::VosselFileInfoArgs engine;
  engine.paths = absolute_paths(args.paths, globals.working_directory);
  engine.revision = args.revision;
  engine.local = args.local != 0;
  engine.filtered = args.filtered != 0;
  detail::CallBody body = [engine = std::move(engine)](fs::path absolute) -> asio::awaitable<Outcome> {
    // A named revision may be known only to the server.
    auto connect = co_await detail::configured_connector(absolute);
    auto record = co_await vossel::file::info(std::move(absolute), engine, std::move(connect));
    co_return detail::result_of(record);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

VosselCall hash(VosselGlobals globals, VosselFileHashArgs args, std::optional<VosselEventCallback> callback) {
  CallPlan plan{kHashSpan, kHashService, detail::Road::Repository, true, false, std::any(args), args.debug()};
  vossel::file::VosselFileHashArgs engine;
  for (const auto& given : args.paths)
    engine.paths.push_back(detail::absolute_call_path(given, globals.working_directory).string());
  detail::CallBody body = [engine = std::move(engine)](fs::path absolute) -> asio::awaitable<Outcome> {
    auto record = co_await vossel::file::hash(std::move(absolute), engine);
    co_return detail::result_of(record);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

}  // namespace vossel::client::file
