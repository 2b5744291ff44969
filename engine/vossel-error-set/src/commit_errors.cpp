/*
 * Translates a general error into the error set of one operation, recording where and during what
 * step it happened. Each mapper first asks whether the error is a login failure, and if so passes
 * it on with its kind intact. Otherwise most mappers swap the kind for one that names the path or
 * revision asked for, while the listing mapper wraps the error as internal and the force-recreate
 * mapper still passes it on. In each case the trace gains the mapper's own frame.
 */
#include "vossel/error_set/commit_errors.hpp"

#include <string>
#include <utility>

namespace vossel::error_set {
namespace {

// `error`'s frames under a new kind `K`, plus the mapper's frame; the old
// payload is dropped with the value.
template <AnyErrorSet Set, ErrorKind K>
Set replace_kind(VosselErrorKind error, K kind, Location frame) {
  // The trace is moved out first because it is the one part of `error` that survives; the new
  // frame then goes on top of the frames already gathered.
  Trace trace = std::move(error.trace());
  push_trace_frame(trace, std::move(frame));
  return Set(Traced<K>{std::move(kind), std::move(trace)});
}

// Keeps the error's kind, unlike replace_kind: the error is erased, coerced into `Set`, and only
// then given the frame.
template <AnyErrorSet Set>
Set pass_on(VosselErrorKind error, Location frame) {
  return with_frame(coerce_into_set<Set>(erase_error(std::move(error))), std::move(frame));
}

}  // namespace

CommitError map_staged_link_resolution_error(VosselErrorKind error, std::string_view path,
                                             std::source_location loc) {
  Location frame = Location::with_context("resolving the staged link at path", loc);
  if (is_login_failure(error)) return pass_on<CommitError>(std::move(error), std::move(frame));
  // The kind stays NotALink, but its payload is rebuilt from `path`, so the message names the path
  // this caller asked for. This test has to come before the fallback below, which would report the
  // same error as LinkPathNotFound.
  if (error.is<NotALink>()) return replace_kind<CommitError>(std::move(error), NotALink{std::string(path)}, frame);
  return replace_kind<CommitError>(std::move(error), LinkPathNotFound{std::string(path)}, std::move(frame));
}

// Has no separate case for NotALink, unlike the staged variant: whatever isn't a login failure
// becomes LinkPathNotFound.
CommitError map_link_resolution_error(VosselErrorKind error, std::string_view path, std::source_location loc) {
  Location frame = Location::with_context("resolving link at path", loc);
  if (is_login_failure(error)) return pass_on<CommitError>(std::move(error), std::move(frame));
  return replace_kind<CommitError>(std::move(error), LinkPathNotFound{std::string(path)}, std::move(frame));
}

FileResetError map_staged_link_listing_error(VosselErrorKind error, std::source_location loc) {
  Location frame = Location::with_context("listing staged link nodes", loc);
  if (is_login_failure(error)) return pass_on<FileResetError>(std::move(error), std::move(frame));
  // A failed listing has no single path to blame, so the error is wrapped as internal instead of
  // being replaced by a not-found kind.
  return with_frame(wrap_internal_error<FileResetError>(erase_error(std::move(error))), std::move(frame));
}

// Both branches keep the error's kind; the login test selects only the wording of the frame.
BranchCreateError map_force_recreate_resolution_error(VosselErrorKind error, std::source_location loc) {
  if (is_login_failure(error)) {
    return pass_on<BranchCreateError>(std::move(error),
                                      Location::with_context("resolving branch for force-recreate", loc));
  }
  return pass_on<BranchCreateError>(std::move(error),
                                    Location::with_context("failed to resolve branch for force-recreate", loc));
}

FileInfoError map_file_info_revision_error(VosselErrorKind error, std::string_view revision,
                                           std::source_location loc) {
  Location frame = Location::with_context("resolving the revision", loc);
  if (is_login_failure(error)) return pass_on<FileInfoError>(std::move(error), std::move(frame));
  // The revision is copied into a string of its own, so the returned error does not depend on the
  // caller's view staying alive.
  return replace_kind<FileInfoError>(std::move(error), RevisionNotFound{std::string(revision)}, std::move(frame));
}

}  // namespace vossel::error_set
