#pragma once
// Making a repository's local store durable after an operation changed the
// working copy or the store: "storage-open", "storage-flush" and
// "storage-close", each through the back-end frame, with a scope that is
// never cancelled and sends no progress.
//
// A flush failure is logged (target "vossel", level error) and reported to
// the caller: an operation that succeeded but whose store was left undurable
// does not report success.
//
// Blocking: runs after the operation's own engine call, on the same thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/error_class.hpp"
#include "vossel/client/call.hpp"

namespace tw2::vossel {

inline constexpr std::string_view kStoreFlushModulePath = "tw2_vossel::backend::ops";

// The handle of the first storage handle event (kind 194); none without one.
std::optional<std::uint64_t> store_handle_from_events(std::span<const ::vossel::client::VosselEvent> events);

// Opens, flushes and closes the store of `root`. The close runs whenever the
// open gave a handle (the first kind 194 event), also after a failed flush.
// Failures, each also logged with its message:
//  - the open fails: that error ("store flush: cannot open {root}: {error}");
//  - the open gives no handle: `Internal` "store flush: open emitted no handle for {root}";
//  - the flush fails: that error ("store flush: {root} left undurable: {error}").
// A failed close is only in the frame's end record.
std::expected<void, vcs::VcsError> flush_repository_store(const std::filesystem::path& root);

// The end of every working-copy operation: flushes the store, then
//  - on the operation's failure: that failure through
//    `classify_locked_working_file` (a flush failure is then only logged);
//  - on its success: the flush failure when there is one, else the result.
template <class T>
std::expected<T, vcs::VcsError> finish_working_copy_op(const std::filesystem::path& root,
                                                       std::expected<T, vcs::VcsError> result) {
  auto flushed = flush_repository_store(root);
  if (!result) return std::unexpected(classify_locked_working_file(std::move(result.error()), root));
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  return result;
}

}  // namespace tw2::vossel
