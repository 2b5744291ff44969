#pragma once
// Describing one revision to the caller of the revision info call: nothing
// is returned as a value, everything goes out as engine events through the
// call's execution context, in this order: 162 (the revision's identity),
// one 3 per metadata entry of the revision, then, when the delta or the
// per-file metadata is asked for, one 163 per entry of the revision's delta
// block (each followed, with `metadata`, by that file's metadata entries as
// events 3). Reads only. Events already sent stay sent when a later step
// fails.
//
// Log lines: target "vossel_revision::revision::info" (information level)
// and "vossel_revision::revision" for an unreadable revision metadata blob.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vossel/repository/call_frame.hpp"
#include "vossel/storage/engine_events.hpp"
#include "vossel/storage/event_payloads.hpp"
#include "vossel/sync/sync_services.hpp"

namespace vossel::sync {

using error_set::RevisionInfoError;

inline constexpr std::uint32_t kRevisionIdentityEvent = 162;
inline constexpr std::uint32_t kRevisionChangedFileEvent = 163;

struct VosselRevisionInfoArgs {
  std::string revision;  // a specifier; empty: the current revision
  bool delta = false;
  bool metadata = false;
};
std::string debug_form(const VosselRevisionInfoArgs& args);

using RevisionIdentityEvent = storage::RevisionIdentityEvent;

using RevisionChangedFileEvent = storage::RevisionChangedFileEvent;

// The metadata blob at `address` for a report; none for the zero address
// and for a blob that cannot be read (logged "Reporting revision without
// branch, date and message, metadata {} could not be read: {}").
asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_revision_metadata_for_report(
    const state::StoreAccess& access, const Hash32& address);

// Failures: contexts "invalid revision", "deserializing current anchor",
// "deserializing delta block", "deserializing file metadata"; the state's
// own read failures.
asio::awaitable<std::expected<void, RevisionInfoError>> describe_revision(const repository::Repository& repository,
                                                                         const SyncServices& services,
                                                                         std::optional<std::string> revision,
                                                                         bool delta, bool metadata);

// The public call: `describe_revision` in the reading form of the call frame
// (span "vossel::revision::info"). `args_debug` is the argument log line's
// record text; empty: `debug_form(args)`.
asio::awaitable<repository::CallOutcome> revision_info_call(VosselRevisionInfoArgs args,
                                                            std::filesystem::path repository_path,
                                                            SyncServices services = {}, std::string args_debug = {});

}  // namespace vossel::sync
