#pragma once
// The steps by which commit, file-info, file-write and branch-create code take
// a callee's failure into their own error set, and the mappers that report a
// failed link, branch or revision resolution in the caller's terms.
//
// Coercion never fails: a kind the set names keeps its variant and its frames,
// anything else becomes the set's `Internal` around the failure. An error that
// already is an `Internal` keeps its shared source; it is never wrapped twice.
//
// The mappers pass `NotAuthenticated` and `NotAuthorized` (codes 16 and 17) on
// as they are: an expired login must reach the user as a login problem, never
// as a missing link or revision.
//
// Plain functions over values owned by the caller; no state, no locks.

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "vossel/error_set/context_conversions.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::error_set {

// `erased` as a member of `Set`: its own kind when the set names it, else the
// set's `Internal` with `erased` as the source. Frames are kept.
template <AnyErrorSet Set>
Set coerce_into_set(ErasedTraced erased) {
  auto coerced = coerce_error<Set>(std::move(erased));
  if (coerced.has_value()) return std::move(*coerced);
  return wrap_internal_error<Set>(std::move(coerced).error());
}

// `error` with `frame` pushed onto whichever variant it holds.
template <AnyErrorSet Set>
Set with_frame(Set error, Location frame) {
  error.push_frame(std::move(frame));
  return error;
}

inline CommitError coerce_error_into_commit_error_set(ErasedTraced erased) {
  return coerce_into_set<CommitError>(std::move(erased));
}
inline CommitError trace_commit_error(CommitError error, Location frame) {
  return with_frame(std::move(error), std::move(frame));
}
inline FileInfoError coerce_error_into_file_info_error_set(ErasedTraced erased) {
  return coerce_into_set<FileInfoError>(std::move(erased));
}
inline FileInfoError trace_file_info_error(FileInfoError error, Location frame) {
  return with_frame(std::move(error), std::move(frame));
}
inline BranchCreateError coerce_error_into_branch_create_error_set(ErasedTraced erased) {
  return coerce_into_set<BranchCreateError>(std::move(erased));
}
inline BranchCreateError trace_branch_create_error(BranchCreateError error, Location frame) {
  return with_frame(std::move(error), std::move(frame));
}

// The file-write set's last step: whatever no named kind took becomes its
// `Internal`; an error that already was `Internal` keeps its own source.
inline FileWriteError coerce_error_into_file_write_error_set_tail(ErasedTraced erased) {
  return wrap_internal_error<FileWriteError>(std::move(erased));
}
inline FileWriteError coerce_error_into_file_write_error_set(ErasedTraced erased) {
  auto coerced = coerce_error<FileWriteError>(std::move(erased));
  if (coerced.has_value()) return std::move(*coerced);
  return coerce_error_into_file_write_error_set_tail(std::move(coerced).error());
}

// A failed `result` as a file-write error with one more frame carrying
// `message`: a file-write error gains the frame, any other is taken over by
// kind first. Success passes through and formats nothing.
template <class T, AnyErrorSet E>
std::expected<T, FileWriteError> map_into_file_write_error(std::expected<T, E>&& result, std::string_view message,
                                                           std::source_location loc = std::source_location::current()) {
  return add_context<FileWriteError>(std::move(result), message, loc);
}

// --- Resolution error mappers ---------------------------------------------

// True for the kinds every mapper passes on unchanged.
inline bool is_login_failure(const VosselErrorKind& error) {
  return error.is<NotAuthenticated>() || error.is<NotAuthorized>();
}

// The staged link at `path` could not be resolved (commit through links):
// `NotALink` stays `NotALink`, the rest becomes `LinkPathNotFound`.
CommitError map_staged_link_resolution_error(VosselErrorKind error, std::string_view path,
                                             std::source_location loc = std::source_location::current());

// The committed link at `path` could not be resolved: `LinkPathNotFound`.
CommitError map_link_resolution_error(VosselErrorKind error, std::string_view path,
                                      std::source_location loc = std::source_location::current());

// The staged link nodes could not be listed (file reset): `Internal` around
// the resolution's error.
FileResetError map_staged_link_listing_error(VosselErrorKind error,
                                             std::source_location loc = std::source_location::current());

// The branch of a force-recreate could not be resolved: the error in the
// branch-create set, its newest frame "failed to resolve branch for
// force-recreate".
BranchCreateError map_force_recreate_resolution_error(VosselErrorKind error,
                                                      std::source_location loc = std::source_location::current());

// The revision `revision` of a file-info request could not be resolved:
// `RevisionNotFound` with the requested text.
FileInfoError map_file_info_revision_error(VosselErrorKind error, std::string_view revision,
                                           std::source_location loc = std::source_location::current());

}  // namespace vossel::error_set
