#include "vossel/text_merge/content_is_text.hpp"

#include <cerrno>

#include "mime_type.hpp"
#include "vossel/defrag/buffer_read.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/read/load_fragment.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::text_merge {

namespace {

constexpr std::uint32_t kBinaryTag = 0x9E2A83C1;
constexpr std::uint32_t kBinaryTagSwapped = 0xC1832A9E;

// A read whose answer is "there is nothing": the content is not held
// anywhere, or the file is not there.
bool is_absent(const error_set::StorageError& error) {
  return error.is<error_set::AddressNotFound>() || error.is<error_set::PayloadNotFound>();
}

using Prefix = std::expected<std::optional<io::Bytes>, RealizeError>;

asio::awaitable<Prefix> read_prefix(StoredContent stored) {
  if (!stored.access) co_return std::unexpected(RealizeError::internal("no store to read the content from"));
  const read::ReadContext context = stored.access->read_context();
  auto root = co_await read::load_fragment(context, stored.address);
  if (!root) {
    if (is_absent(root.error())) co_return std::nullopt;
    co_return std::unexpected(RealizeError(std::move(root.error())));
  }
  auto slice = co_await defrag::read_range_as_bytes(context, stored.address.tail, root->header,
                                                    std::make_shared<const io::Bytes>(std::move(root->payload)),
                                                    defrag::ContentRange{0, kTextProbeLength});
  if (!slice) {
    if (is_absent(slice.error())) co_return std::nullopt;
    co_return std::unexpected(RealizeError(std::move(slice.error())));
  }
  if (slice->length == 0) co_return std::nullopt;
  const auto bytes = slice->span();
  co_return io::Bytes(bytes.begin(), bytes.end());
}

asio::awaitable<Prefix> read_prefix(std::filesystem::path file) {
  auto opened = co_await io::io_driver_open_and_read_head(io::default_io_driver(), file,
                                                         io::FileOpenOptions::read_only(), kTextProbeLength);
  if (!opened) {
    if (opened.error().is_not_found() || opened.error().is_os(ENOTDIR)) co_return std::nullopt;
    co_return std::unexpected(RealizeError(io::io_error_into_traced(opened.error(), "reading the start of a file")));
  }
  const io::SharedBytes head = opened->head;
  if (!head || head->empty()) co_return std::nullopt;
  co_return io::Bytes(head->begin(), head->end());
}

}  // namespace

ContentText bytes_are_text(std::span<const std::uint8_t> prefix) {
  if (prefix.size() > kTextProbeLength) prefix = prefix.first(kTextProbeLength);
  if (prefix.size() > 3) {
    const std::uint32_t tag = std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 |
                              std::uint32_t{prefix[2]} << 16 | std::uint32_t{prefix[3]} << 24;
    if (tag == kBinaryTag || tag == kBinaryTagSwapped) return ContentText::NotText;
  }
  // The detector also knows text formats by their opening (scripts, RTF,
  // armoured PGP); those are decided by the UTF-8 test like any other text,
  // or a Perl script would conflict instead of merging.
  if (const auto type = recognised_mime_type(prefix)) {
    if (!type->starts_with("text/")) return ContentText::NotText;
  }
  // A read limit can split the last character: up to three bytes of it (a
  // four-byte character cut short by one) may go before the rest counts as
  // broken.
  for (std::size_t cut = 0; cut < 4 && cut < prefix.size(); ++cut) {
    const std::span<const std::uint8_t> kept = prefix.first(prefix.size() - cut);
    if (error_set::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(kept.data()), kept.size())))
      return ContentText::Text;
  }
  return ContentText::NotText;
}

asio::awaitable<std::expected<ContentText, RealizeError>> stored_content_is_text(ContentReference content) {
  auto prefix = co_await std::visit([](auto reference) { return read_prefix(std::move(reference)); }, std::move(content));
  if (!prefix) co_return std::unexpected(std::move(prefix.error()));
  if (!*prefix) co_return ContentText::NoContent;
  co_return bytes_are_text(**prefix);
}

}  // namespace vossel::text_merge
