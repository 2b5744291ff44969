#pragma once
// Where content to be stored comes from, and opening or reading a file source.
// A path names a file of the working copy; an immutable location names content
// already in the immutable store (virtual content), which has no file and is
// refused here.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "vossel/base/backoff.hpp"
#include "vossel/io/buffers.hpp"
#include "vossel/io/io_error.hpp"
#include "vossel/io/io_file.hpp"
#include "vossel/storage/store_records.hpp"

namespace vossel::content {

using storage::StoreError;

struct ImmutableContent {
  storage::Hash32 address{};
};

// A content source: a file path or an address in the immutable store.
struct ContentLocation {
  std::variant<std::filesystem::path, ImmutableContent> value;

  static ContentLocation path(std::filesystem::path p) { return ContentLocation{std::move(p)}; }
  static ContentLocation immutable(const storage::Hash32& address) {
    return ContentLocation{ImmutableContent{address}};
  }
  bool is_immutable() const { return std::holds_alternative<ImmutableContent>(value); }

  // The path itself, or "immutable:" followed by the address in lower-case hex.
  std::string display() const;
};

// What every write to a file's bytes changes: its size or its modified and
// status-change times.
struct ContentFacts {
  std::uint64_t size = 0;
  std::optional<io::FileTime> modified;
  std::optional<io::FileTime> changed;
  bool operator==(const ContentFacts&) const = default;
};

ContentFacts content_facts_of(const io::FileMetadata& metadata);

// An opened regular file, its size when it was opened and the facts its bytes
// were read against.
struct OpenedContent {
  io::IoFile file;
  std::uint64_t size = 0;
  ContentFacts facts;
};

// The retry policy of opening: 10 ms doubling to at most 10000 ms, jitter 0.5,
// at most 10 retries (11 attempts in all).
base::RetryState content_open_retry_policy();

// The steps `open_content_file` is made of, replaceable for tests.
struct ContentOpenSteps {
  // One attempt: open for reading and refuse anything but a regular file
  // (kind InvalidInput, "not a regular file: " + path).
  std::function<asio::awaitable<io::IoResult<OpenedContent>>(const std::filesystem::path&)> open_once;
  // Sleeps before the next attempt; false when the policy gives up.
  std::function<asio::awaitable<bool>(base::RetryState&)> wait_retry;

  // Opening through the process's I/O driver and sleeping on the runtime timer.
  static ContentOpenSteps standard();
};

// True for the kinds that never become openable by waiting: not found,
// invalid input (EINVAL and "is a directory" too) and unsupported (ENOTSUP,
// ENOSYS); and for an open the caller stopped waiting for (Cancelled).
bool is_final_open_error(const io::IoError& error);

// Opens a file source for positional reads. An immutable location fails at
// once; final errors fail after one attempt with "open file: <location>:
// <error>"; other errors are retried under the policy and then fail with the
// context "open file: <location>" over the last error. A caller cancelled
// while a retry pauses gets the final Cancelled error and no further attempt.
asio::awaitable<std::expected<OpenedContent, StoreError>> open_content_file(
    ContentLocation location, ContentOpenSteps steps = ContentOpenSteps::standard());

// Reads a whole file source (at most the I/O driver's whole-file limit). An
// immutable location fails with "read: <location>: virtual content is not
// read here"; a failed read gets the context "read file: <path>".
asio::awaitable<std::expected<io::SharedBytes, StoreError>> read_content_file(ContentLocation location);

}  // namespace vossel::content
