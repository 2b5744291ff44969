#include <asio/awaitable.hpp>

#include "client_frame.hpp"
#include "remote_wiring.hpp"
#include "revision_lookup.hpp"
#include "debug_text.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/repository/create.hpp"
#include "vossel/repository/dump.hpp"
#include "vossel/status/repository_status.hpp"
#include "vossel/sync/sync_services.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::repository {
namespace {

namespace fs = std::filesystem;
using detail::CallPlan;
using detail::Outcome;
using detail::RecordText;

constexpr std::string_view kStatusSpan = "vossel::repository::status";
constexpr std::string_view kCreateSpan = "vossel::repository::create";
constexpr std::string_view kDumpSpan = "vossel::repository::dump";
constexpr std::uint32_t kStatusService = 82;
constexpr std::uint32_t kCreateService = 69;
constexpr std::uint32_t kDumpService = 68;

status::VosselRepositoryStatusArgs engine_status_args(const VosselRepositoryStatusArgs& args,
                                                      const std::string& working_directory) {
  status::VosselRepositoryStatusArgs out;
  out.staged = args.staged != 0;
  out.scan = args.scan != 0;
  out.check_dirty = args.check_dirty != 0;
  out.reset = args.reset != 0;
  out.sync_point = args.sync_point != 0;
  out.revision_only = args.revision_only != 0;
  out.count = args.count != 0;
  // Interface texts are read lossily, as the argument log line shows them.
  if (!args.paths.empty()) {
    out.paths.emplace();
    for (const auto& given : args.paths)
      out.paths->push_back(detail::root_path_argument(error_set::decode_utf8_lossy(given), working_directory));
  }
  return out;
}

std::string_view vfs_name(VosselVfs vfs) {
  switch (vfs) {
    case VosselVfs::None: return "None";
    case VosselVfs::Default: return "Default";
    case VosselVfs::Swfs: return "Swfs";
    case VosselVfs::Fuse: return "Fuse";
  }
  return "None";
}

std::string_view shared_store_name(VosselUseSharedStore choice) {
  switch (choice) {
    case VosselUseSharedStore::Inherit: return "Inherit";
    case VosselUseSharedStore::Enabled: return "Enabled";
    case VosselUseSharedStore::Disabled: return "Disabled";
  }
  return "Inherit";
}

VosselCall start_status(VosselGlobals globals, VosselRepositoryStatusArgs args,
                        std::optional<VosselEventCallback> callback, bool read_only) {
  CallPlan plan{kStatusSpan, kStatusService, detail::Road::Repository, true, false, std::any(args), args.debug()};
  // The argument log line shows the caller's record as it was given.
  detail::CallBody body = [args = engine_status_args(args, globals.working_directory), text = args.debug(),
                           read_only](fs::path absolute) -> asio::awaitable<Outcome> {
    // The remote heads come from the repository's server when it has one.
    status::StatusServices services;
    services.connector_of = [](const vossel::repository::Repository& repository) {
      return detail::remote_connector_of(repository);
    };
    if (read_only) {
      auto outcome = co_await status::status_read_only(std::move(absolute), args, services, text);
      co_return detail::result_of(outcome);
    }
    auto outcome = co_await status::status(std::move(absolute), args, services, text);
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

}  // namespace

std::string VosselRepositoryStatusArgs::debug() const {
  return RecordText("VosselRepositoryStatusArgs")
      .number("staged", staged)
      .number("scan", scan)
      .number("check_dirty", check_dirty)
      .number("reset", reset)
      .number("sync_point", sync_point)
      .number("revision_only", revision_only)
      .number("count", count)
      .texts("paths", paths)
      .done();
}

std::string VosselRepositoryCreateArgs::debug() const {
  return RecordText("VosselRepositoryCreateArgs")
      .text("repository_url", repository_url)
      .text("description", description)
      .text("id", id)
      .atom("vfs", vfs_name(vfs))
      .atom("use_shared_store", shared_store_name(use_shared_store))
      .text("shared_store_path", shared_store_path)
      .done();
}

std::string VosselRepositoryDumpArgs::debug() const {
  return RecordText("VosselRepositoryDumpArgs")
      .text("revision", revision)
      .text("path", path)
      .number("max_depth", max_depth)
      .done();
}

VosselCall status(VosselGlobals globals, VosselRepositoryStatusArgs args, std::optional<VosselEventCallback> callback) {
  // Only a scan, a dirty check or a reset may write: any other status is the
  // read-only twin and never waits behind a running write call.
  const bool may_write = args.scan != 0 || args.check_dirty != 0 || args.reset != 0;
  return start_status(std::move(globals), std::move(args), std::move(callback), !may_write);
}

VosselCall status_read_only(VosselGlobals globals, VosselRepositoryStatusArgs args,
                            std::optional<VosselEventCallback> callback) {
  return start_status(std::move(globals), std::move(args), std::move(callback), true);
}

VosselCall create(VosselGlobals globals, VosselRepositoryCreateArgs args, std::optional<VosselEventCallback> callback) {
  CallPlan plan{kCreateSpan, kCreateService, detail::Road::RepositoryLess, true, args.vfs == VosselVfs::Fuse,
                std::any(args), args.debug(), "resolving repository path"};
  vossel::repository::VosselRepositoryCreateArgs engine;
  engine.repository_url = error_set::decode_utf8_lossy(args.repository_url);
  engine.description = args.description;
  engine.id = args.id;
  engine.vfs = static_cast<vossel::repository::VosselVfsChoice>(args.vfs);
  engine.use_shared_store = static_cast<vossel::repository::VosselSharedStoreChoice>(args.use_shared_store);
  engine.shared_store_path = error_set::decode_utf8_lossy(args.shared_store_path);
  std::optional<std::string> identity;
  if (!globals.identity.empty()) identity = globals.identity;
  // A relative shared store folder is the caller's, as relative paths of the
  // other arguments are: below the call's working directory.
  fs::path working_directory = detail::checked_call_path("", globals.working_directory).value_or(fs::path());
  detail::CallBody body = [engine = std::move(engine), identity = std::move(identity),
                           working_directory = std::move(working_directory)](
                              fs::path absolute) -> asio::awaitable<Outcome> {
    vossel::repository::RemoteRepositoryConnector creator = detail::remote_repository_connector();
    auto outcome = co_await vossel::repository::create(engine, std::move(absolute), working_directory, identity,
                                                       std::move(creator));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

VosselCall dump(VosselGlobals globals, VosselRepositoryDumpArgs args, std::optional<VosselEventCallback> callback) {
  CallPlan plan{kDumpSpan, kDumpService, detail::Road::Repository, true, false, std::any(args), args.debug()};
  vossel::repository::VosselRepositoryDumpArgs engine;
  if (!args.revision.empty()) engine.revision = error_set::decode_utf8_lossy(args.revision);
  if (!args.path.empty()) engine.path = error_set::decode_utf8_lossy(args.path);
  engine.max_depth = args.max_depth;
  const history::RevisionLookupSource source = detail::revision_lookup_source(globals);
  detail::CallBody body = [engine = std::move(engine), source](fs::path absolute) -> asio::awaitable<Outcome> {
    // The one revision resolver, with the call's lookup mode as the diff has it.
    vossel::repository::DumpRevisionResolver resolve =
        [source](vossel::repository::SharedRepository repository,
                 std::string specifier) -> asio::awaitable<vossel::repository::RepositoryResult<state::Hash32>> {
      const vossel::branch::RepositoryHandle handle = sync::branch_handle_of(*repository, {});
      auto resolved =
          co_await history::resolve_revision_specifier_call(std::move(specifier), handle, source, *repository);
      if (!resolved) co_return std::unexpected(vossel::repository::RepositoryError(std::move(resolved).error()));
      co_return resolved->revision;
    };
    vossel::repository::RemoteStorageConnector connect =
        [](vossel::repository::SharedRepository repository) -> asio::awaitable<vossel::repository::SharedRepository> {
      co_return detail::with_remote_storage_on_demand(std::move(repository));
    };
    auto outcome =
        co_await vossel::repository::dump(engine, std::move(absolute), std::move(resolve), std::move(connect));
    co_return detail::result_of(outcome);
  };
  return detail::start_call(std::move(plan), std::move(globals), std::move(callback), std::move(body));
}

}  // namespace vossel::client::repository
