#pragma once
// The error sets of working-copy realization (`RealizeError`) and of the file
// operations (`FileError`), named as realization's code calls them, and the
// constructors and context steps that realization adds on top of the generic
// conversions (context_conversions.hpp). A failure of another set is taken
// over by kind; anything else becomes the set's `Internal` with the failure as
// its shared source; frames and `overflow` always travel along.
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

// The realize-set member of the same kind, trace kept; `erased` back when it
// came from an `Internal` (which is never unwrapped) or is no engine kind.
inline std::expected<RealizeError, ErasedTraced> downcast_into_realize_error_set(ErasedTraced erased) {
  return coerce_error<RealizeError>(std::move(erased));
}

// Appends `frame` to the trace of whichever member `error` holds.
inline void push_trace_frame_realize_errors(RealizeError& error, Location frame) {
  error.push_frame(std::move(frame));
}

// The held member as a dynamic error with its trace; an `Internal` hands over
// its shared source, so wrapping it again adds no layer.
inline ErasedTraced realize_error_to_traced_dyn(RealizeError error) { return erase_error(std::move(error)); }

// `erased` as the realize set's `Internal`.
inline RealizeError wrap_boxed_error_as_engine_error(ErasedTraced erased) {
  return wrap_internal_error<RealizeError>(std::move(erased));
}

// The same two steps over the file operations' set.
inline std::expected<FileError, ErasedTraced> downcast_into_file_error_set(ErasedTraced erased) {
  return coerce_error<FileError>(std::move(erased));
}
inline void push_trace_frame_file_errors(FileError& error, Location frame) { error.push_frame(std::move(frame)); }

// The kind `K` held by `error` (a copy), or `error` handed back unchanged.
// Several sets chain these to recognise members of nested sets.
template <ErrorKind K>
std::expected<K, SharedDynError> try_downcast_error_member(SharedDynError error) {
  if (const K* kind = downcast_kind<K>(error.get())) return *kind;
  return std::unexpected(std::move(error));
}

// `Internal` holding the plain message `text`; the one frame is the caller's
// location without context ("Invalid change data" and the like).
inline RealizeError realize_error_message(std::string text,
                                          std::source_location loc = std::source_location::current()) {
  return RealizeError::internal(std::move(text), loc);
}

// `WriteRequired` for a step that needs a repository opened for writing.
inline RealizeError write_access_error(std::source_location loc = std::source_location::current()) {
  return RealizeError::make(WriteRequired{}, loc);
}

// A failed provider operation on one file, with the frame
// "Failed to sync file " + `path`; success passes through untouched.
template <class T, class E>
std::expected<T, RealizeError> with_sync_file_context(std::expected<T, E>&& result, std::string_view path,
                                                      std::source_location loc = std::source_location::current()) {
  return add_context_with<RealizeError>(
      std::move(result), [path] { return "Failed to sync file " + std::string(path); }, loc);
}

}  // namespace vossel::error_set
