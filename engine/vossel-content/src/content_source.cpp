#include "vossel/content/content_source.hpp"

#include <asio/this_coro.hpp>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "vossel/base/cancel_await.hpp"
#include "vossel/io/io_driver.hpp"

namespace vossel::content {

std::string ContentLocation::display() const {
  if (const auto* p = std::get_if<std::filesystem::path>(&value)) return p->string();
  const auto& a = std::get<ImmutableContent>(value).address;
  return "immutable:" + storage::hex_text(a);
}

ContentFacts content_facts_of(const io::FileMetadata& metadata) {
  return ContentFacts{metadata.size, metadata.modified, metadata.changed};
}

base::RetryState content_open_retry_policy() {
  return base::RetryState{.current_delay_ms = 10, .max_delay_ms = 10000, .attempt = 0, .max_attempts = 10,
                          .jitter = 0.5f};
}

bool is_final_open_error(const io::IoError& error) {
  if (error.kind == io::IoErrorKind::InvalidInput || error.kind == io::IoErrorKind::IsADirectory) return true;
  // The caller stopped waiting: retrying would keep working for nobody.
  if (error.kind == io::IoErrorKind::Cancelled) return true;
  if (error.kind != io::IoErrorKind::Os) return false;
  switch (error.os_error) {
    case ENOENT:
    case EINVAL:
    case ENOSYS:  // the system lacks the call: as unsupported as ENOTSUP
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
      return true;
    default:
      return false;
  }
}

namespace {

asio::awaitable<io::IoResult<OpenedContent>> open_regular_file(const std::filesystem::path& path) {
  // Non-blocking, so a named pipe in the working copy is refused below rather
  // than holding the open until some writer appears; reads of a regular
  // file are unaffected by the flag.
  io::FileOpenOptions options = io::FileOpenOptions::read_only();
  options.custom_flags |= O_NONBLOCK;
  auto file = co_await io::io_driver_open(io::default_io_driver(), path, options);
  if (!file) co_return std::unexpected(file.error());
  auto meta = co_await file->metadata();
  if (!meta) co_return std::unexpected(meta.error());
  // Devices, pipes and folders have no stable size to chunk; the descriptor
  // closes with `file` on return.
  if (!S_ISREG(meta->mode)) {
    co_return std::unexpected(
        io::IoError::fixed(io::IoErrorKind::InvalidInput, "not a regular file: " + path.string()));
  }
  co_return OpenedContent{std::move(*file), meta->size, content_facts_of(*meta)};
}

asio::awaitable<bool> sleep_for_retry(base::RetryState& state) { return base::wait_retry_backoff(state); }

}  // namespace

ContentOpenSteps ContentOpenSteps::standard() {
  return ContentOpenSteps{&open_regular_file, &sleep_for_retry};
}

asio::awaitable<std::expected<OpenedContent, StoreError>> open_content_file(ContentLocation location,
                                                                            ContentOpenSteps steps) {
  const std::string shown = location.display();
  if (location.is_immutable()) {
    const io::IoError unsupported = io::IoError::from_errno(EOPNOTSUPP);
    co_return std::unexpected(StoreError::internal("open file: " + shown + ": " + unsupported.display()));
  }
  const auto path = std::get<std::filesystem::path>(location.value);
  base::RetryState retry = content_open_retry_policy();
  for (;;) {
    auto opened = co_await steps.open_once(path);
    if (opened) co_return std::move(*opened);
    const io::IoError error = std::move(opened.error());
    if (is_final_open_error(error)) {
      co_return std::unexpected(StoreError::internal("open file: " + shown + ": " + error.display()));
    }
    if (!co_await steps.wait_retry(retry)) {
      co_return std::unexpected(StoreError(io::io_error_into_traced(error, "open file: " + shown)));
    }
    // A cancelled sleep still reads as a finished wait; without this check the
    // open would go on retrying for a caller that has gone.
    if (vossel::base::was_cancelled(co_await asio::this_coro::cancellation_state)) {
      const io::IoError cancelled =
          io::IoError::fixed(io::IoErrorKind::Cancelled, "the caller stopped waiting for the operation");
      co_return std::unexpected(StoreError::internal("open file: " + shown + ": " + cancelled.display()));
    }
  }
}

asio::awaitable<std::expected<io::SharedBytes, StoreError>> read_content_file(ContentLocation location) {
  if (location.is_immutable()) {
    co_return std::unexpected(
        StoreError::internal("read: " + location.display() + ": virtual content is not read here"));
  }
  const auto path = std::get<std::filesystem::path>(location.value);
  auto bytes = co_await io::io_driver_read_whole_file(io::default_io_driver(), path);
  if (!bytes) co_return std::unexpected(StoreError(io::io_error_into_traced(bytes.error(), "read file: " + path.string())));
  co_return std::move(*bytes);
}

}  // namespace vossel::content
