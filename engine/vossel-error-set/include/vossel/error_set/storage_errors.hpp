#pragma once
// The storage error sets and their helpers. `DataStoreError` is what the
// local stores (immutable and mutable) return; `StorageError` is what storage
// operations that may also reach a remote store return. Both are declared in
// error_sets.hpp with their member order fixed:
//
//   StorageError   0 AddressNotFound, 1 PayloadNotFound, 2 NotConnected,
//                  3 Disconnected, 4 SlowDown, 5 Oversized, 6 InvalidArguments,
//                  7 Maintenance, 8 NoRemote, 9 NotAuthenticated,
//                  10 NotAuthorized, 11 NotFound, 12 NotSupported, 13 Internal
//   DataStoreError 0 AddressNotFound, 1 PayloadNotFound, 2 SlowDown,
//                  3 Oversized, 4 NotFound, 5 Disconnected, 6 NotAuthorized,
//                  7 NotAuthenticated, 8 Maintenance, 9 NoRemote,
//                  10 NotSupported, 11 Internal
//
// Each layer that passes a storage error on adds one frame with its own fixed
// message instead of replacing the error; a failure without a member of its
// own becomes `Internal` whose one frame carries the message.

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "vossel/error_set/context_conversions.hpp"
#include "vossel/error_set/error_sets.hpp"
#include "vossel/error_set/traced_error.hpp"

namespace vossel::error_set {

// A set value taken apart: its trace, and its member as a shared dynamic
// error that displays and debugs as the member kind (an `Internal` hands on
// its source unchanged).
using BoxedSource = ErasedTraced;

// Boxes a `DataStoreError` as a source. Never fails.
inline BoxedSource box_store_error(DataStoreError error) { return erase_error(std::move(error)); }

// Boxes a `StorageError` as a source. Never fails.
inline BoxedSource box_storage_error(StorageError error) { return erase_error(std::move(error)); }

// Boxes a text member (`NotConnected`, `Oversized`, `InvalidArguments`,
// `NotSupported`) with its trace as a source.
template <ErrorKind K>
BoxedSource box_text_member(K member, Trace trace) {
  return erase_inner(Traced<K>{std::move(member), std::move(trace)});
}

// The `StorageError` member of the boxed error's kind with the boxed trace,
// or `boxed` back unchanged when it is none of the members (the caller then
// wraps it as `Internal`). A boxed `Internal` source is never coerced.
inline std::expected<StorageError, BoxedSource> coerce_into_storage_error(BoxedSource boxed) {
  return coerce_error<StorageError>(std::move(boxed));
}

// Appends one frame to a storage error's trace, as for every traced error: a
// trace that already holds 16 frames loses its oldest and is marked
// overflowed, so the outer context a caller added last is kept.
void push_storage_frame(Trace& trace, Location frame);

inline void push_storage_error_frame(StorageError& error, Location frame) {
  push_storage_frame(error.trace(), std::move(frame));
}

// The same member with one more frame {loc, message}; used around
// mutable-store reads whose failure is passed on as it is.
inline DataStoreError push_store_error_frame(DataStoreError error, std::string_view message,
                                             std::source_location loc = std::source_location::current()) {
  push_storage_frame(error.trace(), Location::with_context(message, loc));
  return error;
}

// `SlowDown` with one frame at `loc`.
inline StorageError slow_down_at(std::source_location loc = std::source_location::current()) {
  return StorageError::make(SlowDown{}, loc);
}

// `InvalidArguments` with `reason` and one frame at `loc`.
inline StorageError invalid_arguments_at(std::string reason,
                                         std::source_location loc = std::source_location::current()) {
  return StorageError::make(InvalidArguments{std::move(reason)}, loc);
}

// `DataStoreError::Internal` whose source is `inner` and whose one frame is
// {loc, message}: every store failure without a member of its own.
inline DataStoreError store_internal_with_context(SharedDynError inner, std::string_view message,
                                                  std::source_location loc = std::source_location::current()) {
  return DataStoreError(wrap_foreign(std::move(inner), message, loc));
}

// `DataStoreError::Internal` around an operating-system error.
inline DataStoreError store_io_error_with_context(std::error_code code, std::string_view message,
                                                  std::source_location loc = std::source_location::current()) {
  return store_internal_with_context(make_io_error(code), message, loc);
}

// Converts a store failure into `StorageError` (same member, same trace) and
// adds one frame {loc, message}; a success passes through untouched.
template <class T>
std::expected<T, StorageError> store_result_with_context(std::expected<T, DataStoreError> result,
                                                         std::string_view message,
                                                         std::source_location loc = std::source_location::current()) {
  if (result.has_value()) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::expected<T, StorageError>(std::in_place, std::move(*result));
    }
  }
  auto coerced = coerce_into_storage_error(box_store_error(std::move(result).error()));
  StorageError out = coerced ? std::move(*coerced) : wrap_internal_error<StorageError>(std::move(coerced).error());
  push_storage_error_frame(out, Location::with_context(message, loc));
  return std::unexpected(std::move(out));
}

}  // namespace vossel::error_set
