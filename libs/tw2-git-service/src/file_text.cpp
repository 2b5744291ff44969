#include "tw2/git_service/file_text.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tw2/git/binary_detector.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git_service {
namespace {

bool is_spine(const std::filesystem::path& path) { return git::ascii_lower(path.extension().native()) == ".spine"; }

// UTF-16 after its byte-order mark, as UTF-8; nothing when it does not decode
// or holds U+0000.
std::optional<std::string> decode_utf16_with_mark(const std::string& bytes) {
  if (bytes.size() < 2 || bytes.size() % 2 != 0) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
  bool big;
  if (b0 == 0xFE && b1 == 0xFF) big = true;
  else if (b0 == 0xFF && b1 == 0xFE) big = false;
  else return std::nullopt;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto hi = static_cast<unsigned char>(bytes[big ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(bytes[big ? i + 1 : i]);
    return (static_cast<std::uint32_t>(hi) << 8) | lo;
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 2; i < bytes.size(); i += 2) {
    std::uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    if (cp == 0) return std::nullopt;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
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
