#include "vossel/pack/packfile_read.hpp"

#include <utility>

#include "pack_errors.hpp"
#include "vossel/pack/pack_retry.hpp"

namespace vossel::pack {

asio::awaitable<PackResult<io::SharedBytes>> read_packfile_payload(std::shared_ptr<Packstore> packstore,
                                                                   std::uint32_t pack_file, std::uint32_t pack_offset,
                                                                   std::uint32_t size_payload) {
  if (size_payload == 0) co_return std::make_shared<const io::Bytes>();
  if (pack_file == 0) co_return std::unexpected(detail::plain_failure("Invalid packfile"));
  auto view = co_await packfile_read_guard(packstore);
  if (!view) co_return std::unexpected(std::move(view).error());
  const auto& packfiles = view->packfiles();
  if (pack_file - 1 >= packfiles.size()) co_return std::unexpected(detail::plain_failure("Invalid packfile"));
  std::shared_ptr<Packfile> packfile = packfiles[pack_file - 1];
  if (packfile->id != pack_file) co_return std::unexpected(detail::plain_failure("Packfile ID mismatch index"));

  const std::uint64_t end = std::uint64_t{pack_offset} + size_payload;
  if (!packfile->file) {
    auto data_guard = co_await packfile->data_lock.read();
    if (!data_guard) co_return std::unexpected(detail::lock_wait_cancelled());
    const io::Bytes& buffer = packfile->data.buffer;
    if (end > buffer.size())
      co_return std::unexpected(detail::plain_failure("Failed reading from packstore buffer, boundary violation"));
    co_return std::make_shared<const io::Bytes>(buffer.begin() + pack_offset, buffer.begin() + static_cast<std::ptrdiff_t>(end));
  }

  base::RetryState retry = packfile_retry_state();
  for (;;) {
    auto bytes = co_await packfile->file->read_exact_at(size_payload, pack_offset);
    if (bytes) co_return std::move(*bytes);
    if (!is_retryable_io_error(bytes.error()) || !co_await base::wait_retry_backoff(retry))
      co_return std::unexpected(detail::io_failure(bytes.error(), "Failed reading from packstore file"));
  }
}

}  // namespace vossel::pack
