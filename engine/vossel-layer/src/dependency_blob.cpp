/*
 * Decodes a byte buffer of dependency entries, each a node number with its text tags. A single
 * forward reader checks counts and lengths against the bytes that remain before it reserves or
 * reads, and the first failed check ends the parse with a message and no partial list.
 */
#include "vossel/layer/dependency_blob.hpp"

#include <cstring>

#include "vossel/base/byte_codec.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"

namespace vossel::layer {
namespace {

std::unexpected<std::string> blob_error(const char* what) { return std::unexpected(std::string(what)); }

}  // namespace

std::expected<std::vector<DependencyEntry>, std::string> parse_dependency_blob(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 16) return blob_error("dependency blob too short");
  base::ByteReader r(bytes);
  if (r.u32() != kDependencyBlobMagic) return blob_error("dependency blob bad magic");
  if (r.u32() != kDependencyBlobVersion) return blob_error("dependency blob unsupported version");
  const std::uint32_t count = r.u32();
  r.skip(4);
  // An entry takes at least 8 bytes and the header 16, so a 40-byte buffer holds at most (40 - 16)
  // / 8 = 3 entries. Checking this before the reserve keeps a huge count from asking for a huge
  // allocation.
  if (count > (bytes.size() - 16) / 8) return blob_error("dependency blob entry_count exceeds what buffer can hold");
  std::vector<DependencyEntry> entries;
  entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (r.remaining() < 8) return blob_error("dependency blob truncated entry");
    DependencyEntry entry;
    entry.node = r.u32();
    const std::uint16_t tags = r.u16();
    r.skip(2);
    if (2u * tags > r.remaining()) return blob_error("dependency blob tag_count exceeds remaining buffer");
    entry.tags.reserve(tags);
    for (std::uint16_t t = 0; t < tags; ++t) {
      if (r.remaining() < 2) return blob_error("dependency blob truncated tag");
      const std::uint16_t length = r.u16();
      if (r.remaining() < length) return blob_error("dependency blob truncated tag data");
      const std::string_view text = r.text(length);
      if (!error_set::is_valid_utf8(text)) return blob_error("dependency blob invalid UTF-8 in tag");
      // A text of odd length is followed by one padding byte that its length does not count:
      // length 3 takes 2 + 3 + 1 = 6 bytes.
      if (length % 2 == 1) {
        if (r.remaining() < 1) return blob_error("dependency blob truncated tag padding");
        r.skip(1);
      }
      entry.tags.emplace_back(text);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace vossel::layer
