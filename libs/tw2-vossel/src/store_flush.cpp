/*
 * Flushes a repository's store through three engine calls in a fixed order: open, flush, close.
 * The open call's events supply the handle that the other two need. A failed open or a missing
 * handle ends the work early, while a failed flush still goes on to the close. Problems with the
 * first two steps are both logged and returned to the caller.
 */
#include "tw2/vossel/store_flush.hpp"

#include <vector>

#include "tw2/logging/event.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/command_log.hpp"
#include "vossel/client/storage.hpp"

namespace tw2::vossel {

namespace {

namespace lg = tw2::logging;
namespace vs = ::vossel::client::storage;

void log_flush_problem(const std::string& text) { lg::log(lg::Level::Error, kVosselLogTarget, text); }

}  // namespace

// Takes the first handle event whose payload can be read; later ones are ignored.
std::optional<std::uint64_t> store_handle_from_events(std::span<const ::vossel::client::VosselEvent> events) {
  for (const auto& event : events) {
    if (event.kind != vs::kStorageHandleEventKind) continue;
    if (const auto* handle = event.payload_as<vs::VosselStorageHandleEvent>()) return handle->handle_id;
  }
  return std::nullopt;
}

std::expected<void, vcs::VcsError> flush_repository_store(const std::filesystem::path& root) {
  // Its own scope: nothing cancels it and it shows no progress.
  const LogScope scope{vcs::CancellationToken(), std::nullopt};
  const std::string root_text = root.string();
  // Builds a fresh record for each of the three calls, so that they all run with the same
  // settings.
  const auto globals = [&] {
    auto record = build_interface_string_args(root, std::string(), false);
    record.setting_20 = 1;  // the first store-flush option: the flush reaches stable storage
    // Its three calls hand the stores back at once, whatever flow runs.
    record.setting_18 = 0;
    record.setting_19 = 0;
    return record;
  };

  auto opened = run_backend_engine_call("storage-open", scope, EngineCallEffect::Writes,
                                        [&](::vossel::client::VosselEventCallback callback) {
                                          vs::VosselStorageOpenArgs args;
                                          args.repository_path = root_text;
                                          return vs::open(globals(), std::move(args), std::move(callback));
                                        });
  if (!opened) {
    // Reads the error for the log before the next line moves it away.
    log_flush_problem("store flush: cannot open " + root_text + ": " + opened.error().display());
    return std::unexpected(std::move(opened.error()));
  }
  const auto handle = store_handle_from_events(*opened);
  // The open call can succeed without reporting a handle. Nothing can then be flushed or closed,
  // so this counts as an internal error.
  if (!handle) {
    std::string text = "store flush: open emitted no handle for " + root_text;
    log_flush_problem(text);
    return std::unexpected(vcs::VcsError::internal(std::move(text)));
  }

  auto flushed = run_backend_engine_call("storage-flush", scope, EngineCallEffect::Writes,
                                         [&](::vossel::client::VosselEventCallback callback) {
                                           return vs::flush(globals(), vs::VosselStorageFlushArgs{{*handle}},
                                                            std::move(callback));
                                         });
  // Only logged at this point: returning now would skip the close and leave the opened handle
  // behind.
  if (!flushed) log_flush_problem("store flush: " + root_text + " left undurable: " + flushed.error().display());

  // Its failure shows only in the frame's end record.
  (void)run_backend_engine_call("storage-close", scope, EngineCallEffect::Writes,
                                [&](::vossel::client::VosselEventCallback callback) {
                                  return vs::close(globals(), vs::VosselStorageCloseArgs{{*handle}},
                                                   std::move(callback));
                                });
  // The flush alone decides the result once the store is open; its error is moved out only after
  // the close has run.
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  return {};
}

}  // namespace tw2::vossel
