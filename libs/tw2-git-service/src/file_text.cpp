#include "tw2/git_service/file_text.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tw2/git/binary_detector.hpp"
#include "tw2/git/text.hpp"
#include "vossel/error_set/utf16.hpp"

namespace tw2::git_service {
namespace {

bool is_spine(const std::filesystem::path& path) { return git::ascii_lower(path.extension().native()) == ".spine"; }

// UTF-16 after its byte-order mark, as UTF-8; nothing when it does not decode
// or holds U+0000.
std::optional<std::string> decode_utf16_with_mark(std::string_view bytes) {
  const bool big = bytes.starts_with("\xFE\xFF");
  if (!big && !bytes.starts_with("\xFF\xFE")) return std::nullopt;
  auto text = vossel::error_set::decode_utf16(bytes.substr(2), big);
  if (!text || text->find('\0') != std::string::npos) return std::nullopt;
  return std::move(*text);
}

FileTextContent binary_of(std::uint64_t size) { return FileTextContent{std::nullopt, size, true}; }

FileTextContent shown_or_too_large(std::string text, std::uint64_t size) {
  if (size > kShownTextLimit) return FileTextContent{std::nullopt, size, false};
  return FileTextContent{std::move(text), size, false};
}

}  // namespace

FileTextContent decode_file_text(const std::filesystem::path& path, std::string contents) {
  const std::uint64_t size = contents.size();
  if (git::is_binary_extension(path) || is_spine(path)) return binary_of(size);
  if (auto utf16 = decode_utf16_with_mark(contents)) return shown_or_too_large(std::move(*utf16), size);
  if (git::content_looks_binary(path, contents)) return binary_of(size);
  if (!git::is_valid_utf8(contents)) return binary_of(size);
  return shown_or_too_large(std::move(contents), size);
}

std::expected<FileTextContent, std::string> read_file_text(const std::filesystem::path& file) {
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected(ec.message());
  if (git::is_binary_extension(file) || is_spine(file)) return binary_of(size);
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::strerror(errno));
  // Above the limit nothing is shown: the sniff window decides binary or too
  // large, and the rest of the file is never read.
  const std::size_t wanted = size > kShownTextLimit ? kBinarySniffWindow : static_cast<std::size_t>(size);
  std::string bytes(wanted, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(wanted));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (size <= kShownTextLimit) return decode_file_text(file, std::move(bytes));
  return decode_file_head(file, bytes, size);
}

FileTextContent decode_file_head(const std::filesystem::path& path, std::string_view head, std::uint64_t size) {
  if (git::is_binary_extension(path) || is_spine(path)) return binary_of(size);
  // Only the head is known: a byte-order mark says text whatever the length,
  // since the rest of the file is never looked at.
  if (git::is_binary_file(path, head.substr(0, kBinarySniffWindow))) return binary_of(size);
  return FileTextContent{std::nullopt, size, false};
}

}  // namespace tw2::git_service
