/*
 * Finds the preview picture inside a DWG file and supplies the DIB-to-BMP wrapper that the
 * compound document code also uses. The header's preview address leads to an image page, whose
 * directory is filtered into a list of usable entries before anything is decoded. Entries are then
 * tried by kind rather than in file order. Every failure comes back as text saying how far the
 * search got.
 */
#include "tw2/file_metadata/extractors/dwg_preview.hpp"

#include <cstring>

namespace tw2::file_metadata {
namespace {

std::uint32_t dwg_le32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint32_t dwg_le16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | b[at + 1] << 8; }

constexpr std::uint8_t kImageSentinel[16] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                                             0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};

}  // namespace

// Puts a 14-byte BMP file header before a DIB. The work lies in finding where the pixels start,
// since the palette length depends on the header kind. Returns nothing if no byte would be left
// for pixels.
std::optional<std::vector<std::uint8_t>> wrap_dib_as_bmp(std::span<const std::uint8_t> dib) {
  if (dib.size() < 4) return std::nullopt;
  const std::uint64_t header = dwg_le32(dib, 0);
  std::uint64_t palette = 0;
  if (header == 12) {
    if (dib.size() < 12) return std::nullopt;
    const std::uint32_t bits = dwg_le16(dib, 10);
    // This short header has three-byte palette entries and no count field, so 8 bits give 3 * 256
    // = 768 bytes.
    if (bits <= 8) palette = 3ull << bits;
  } else {
    if (header < 40 || header > 124 || dib.size() < 36) return std::nullopt;
    const std::uint32_t bits = dwg_le16(dib, 14);
    if (bits > 8) {
      // Compression 3 with a 40-byte header places three four-byte colour masks after it. Longer
      // headers hold the masks themselves, so nothing is added.
      palette = dwg_le32(dib, 16) == 3 && header == 40 ? 12 : 0;
    } else {
      const std::uint32_t used = dwg_le32(dib, 32);
      // A zero count means the full palette. At 8 bits that is 4 * 256 = 1024 bytes, so behind a
      // 40-byte header the pixels start at 14 + 40 + 1024 = 1078.
      palette = 4ull * (used ? used : (1u << bits));
    }
  }
  if (header + palette >= dib.size()) return std::nullopt;
  // The vector starts zeroed, which leaves the reserved bytes 6 to 9 correct without writing them.
  std::vector<std::uint8_t> out(14 + dib.size());
  const auto size = static_cast<std::uint32_t>(dib.size() + 14);
  const auto pixels = static_cast<std::uint32_t>(14 + header + palette);
  out[0] = 'B', out[1] = 'M';
  for (int k = 0; k < 4; ++k) out[2 + k] = static_cast<std::uint8_t>(size >> (8 * k));
  for (int k = 0; k < 4; ++k) out[10 + k] = static_cast<std::uint8_t>(pixels >> (8 * k));
  std::memcpy(out.data() + 14, dib.data(), dib.size());
  return out;
}

std::expected<DecodedImage, std::string> extract_dwg_preview(std::span<const std::uint8_t> content) {
  if (content.size() <= 3 || std::memcmp(content.data(), "AC10", std::min<std::size_t>(4, content.size())) != 0 ||
      content.size() < 4)
    return std::unexpected("not a DWG file");
  if (content.size() <= 16) return std::unexpected("truncated DWG header");
  const std::uint64_t address = dwg_le32(content, 13);
  if (address == 0) return std::unexpected("DWG was saved without a preview");
  // The order matters: the subtraction cannot wrap once the address is known to lie within the
  // file, and the comparison needs 16 bytes there.
  if (address > content.size() || content.size() - address < 16 ||
      std::memcmp(content.data() + address, kImageSentinel, 16) != 0)
    return std::unexpected("DWG preview address is not an image page");
  if (content.size() - address <= 20) return std::unexpected("truncated DWG image page");
  struct Entry {
    std::uint8_t code;
    std::uint64_t start, size;
  };
  std::vector<Entry> kept;
  const std::uint32_t count = content[address + 20];
  for (std::uint32_t i = 0; i < count; ++i) {
    // Nine-byte entries follow the count byte: a code, a start and a size. Entry 2 begins at
    // address + 39.
    const std::uint64_t at = address + 21 + 9ull * i;
    if (at + 9 > content.size()) break;
    const Entry e{content[at], dwg_le32(content, at + 1), dwg_le32(content, at + 5)};
    // Starts are measured from the beginning of the file, not from the image page. The fields are
    // 64-bit so that their sum cannot wrap past this check.
    if (e.code != 1 && e.size != 0 && e.start + e.size <= content.size()) kept.push_back(e);
  }
  // Code 6 goes first wherever it stands in the directory. Its bytes are decoded as a complete
  // image file, while code 2 holds a DIB that needs wrapping. A failed decode moves on to the next
  // entry.
  for (std::uint8_t code : {std::uint8_t{6}, std::uint8_t{2}}) {
    for (const auto& e : kept) {
      if (e.code != code) continue;
      const auto bytes = content.subspan(e.start, e.size);
      if (code == 6) {
        if (auto image = decode_image(bytes, std::nullopt)) return std::move(*image);
      } else if (auto bmp = wrap_dib_as_bmp(bytes)) {
        if (auto image = decode_image(*bmp, "bmp")) return std::move(*image);
      }
    }
  }
  // Reached only when nothing decoded, so a WMF entry merely makes the error more specific.
  for (const auto& e : kept)
    if (e.code == 3) return std::unexpected("DWG preview is WMF, which has no renderer");
  return std::unexpected("no decodable image in the DWG preview");
}

}  // namespace tw2::file_metadata
