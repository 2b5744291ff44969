/*
 * Converts I/O failures and plain messages into StoreError and reads the context back out for
 * display. Callers add context as an error travels up, each time as a new frame at the end of the
 * trace, so both readers walk the frames backwards to meet the newest context first.
 */
#include "vossel/index/index_error.hpp"

#include <variant>

namespace vossel::index {

StoreError message_error(std::string message, std::source_location loc) {
  return StoreError::internal(std::move(message), loc);
}

StoreError io_store_error(const io::IoError& error, std::string_view context, std::source_location loc) {
  return StoreError(io::io_error_into_traced(error, context, loc));
}

StoreError io_store_error(const io::IoError& error, std::source_location loc) {
  // Only an Os error carries a meaningful errno; other kinds keep their message text instead.
  auto source = error.kind == io::IoErrorKind::Os ? error_set::make_errno_error(error.os_error)
                                                  : error_set::make_message_error(error.message);
  return StoreError::internal(std::move(source), loc);
}

StoreError with_context(StoreError error, std::string_view context, std::source_location loc) {
  error.push_frame(error_set::Location::with_context(context, loc));
  return error;
}

std::string newest_context(const StoreError& error) {
  const auto& frames = error.trace().locations;
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    if (it->context) return *it->context;
  return {};
}

// Joins contexts newest first and ends with the root cause: frames "read marker", then "open
// group", give "open group: read marker: cause". Frames without context are skipped.
std::string error_chain_text(const StoreError& error) {
  std::string out;
  const auto& frames = error.trace().locations;
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (!it->context) continue;
    out += *it->context;
    out += ": ";
  }
  std::string inner = error_set::visit([](const auto& t) { return t.inner.display(); }, error.value());
  return out + inner;
}

}  // namespace vossel::index
