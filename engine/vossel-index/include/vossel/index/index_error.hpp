#pragma once
// How the bucket and group code builds and extends the store's errors: a
// message becomes `Internal`, an I/O error keeps its code as the source, and
// each step that hands an error on adds its context text as a new frame.

#include <source_location>
#include <string>
#include <string_view>

#include "vossel/io/io_error.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::index {

using storage::StoreError;

// `Internal` whose text is `message`, one frame at the caller.
StoreError message_error(std::string message, std::source_location loc = std::source_location::current());

// `Internal` with `error` as its source and `context` on its one frame.
StoreError io_store_error(const io::IoError& error, std::string_view context,
                          std::source_location loc = std::source_location::current());

// `Internal` with `error` as its source, one frame without context.
StoreError io_store_error(const io::IoError& error, std::source_location loc = std::source_location::current());

// Pushes a frame carrying `context` onto `error` and returns it.
StoreError with_context(StoreError error, std::string_view context,
                        std::source_location loc = std::source_location::current());

// The newest context text of the trace, or "" when no frame has one.
std::string newest_context(const StoreError& error);

// The full text: every context from newest to oldest, then the source's text,
// joined by ": ". Meant for logs and tests.
std::string error_chain_text(const StoreError& error);

}  // namespace vossel::index
