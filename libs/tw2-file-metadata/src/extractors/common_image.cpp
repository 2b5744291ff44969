/*
 * Decodes common picture formats to RGBA and makes WebP thumbnails of them. A known extension
 * picks the decoder, otherwise the leading bytes do, and the decoders here check the declared
 * dimensions before they allocate the picture. JPEG and WebP can shrink while decoding; what is
 * still much larger than the thumbnail is box-reduced afterwards. Orientation comes next, taken
 * from EXIF data except for TIFF, whose decoder has already turned its pixels, and encoding comes
 * last.
 */
#include "tw2/file_metadata/extractors/common_image.hpp"

#include <tiffio.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop
#include <stb/stb_image.h>

#include "exiv2_still.hpp"
#include "tw2/file_metadata/extractors/layered_image.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"

namespace tw2::file_metadata {
namespace {

constexpr std::uint64_t kMaxSide = 32768;

// The sides are tested before the product, which therefore stays within 2^30. A negative int from
// a decoder converts to a huge number and is refused too.
bool size_allowed(std::uint64_t w, std::uint64_t h) {
  return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && w * h <= kMaxDecodedPixels;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> sig) {
  if (b.size() < sig.size()) return false;
  return std::equal(sig.begin(), sig.end(), b.begin());
}

// libpng's simplified reader: it streams the image data, where stb's would
// first grow a buffer to whatever length a chunk header declares.
std::expected<DecodedImage, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return std::unexpected(std::string(image.message));
  if (!size_allowed(image.width, image.height)) {
    // The reader is still open after a successful start, so leaving early has to release it.
    png_image_free(&image);
    return std::unexpected("image dimensions too large");
  }
  // Has to be set before the buffer is made, because PNG_IMAGE_SIZE is computed from the format.
  image.format = PNG_FORMAT_RGBA;
  DecodedImage out{std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image)), image.width, image.height};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(std::move(message));
  }
  return out;
}

// Handles what stb detects, after sending PNG data to libpng. The result is four channels whatever
// the source has.
std::expected<DecodedImage, std::string> decode_stb(std::span<const std::uint8_t> bytes) {
  if (starts(bytes, {0x89, 'P', 'N', 'G'})) return decode_png(bytes);
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected("file too large");
  int w = 0, h = 0, channels = 0;
  // Reads only the header, so the dimensions are known before stb allocates any pixels.
  if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels))
    return std::unexpected(stbi_failure_reason() ? stbi_failure_reason() : "unknown image format");
  // A second pixel limit applies on this route, where the picture exists twice for a moment: in
  // stb's buffer and in the copy made below.
  if (!size_allowed(w, h) || static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kMaxCopiedPixels)
    return std::unexpected("image dimensions too large");
  std::unique_ptr<stbi_uc, void (*)(void*)> data(
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4), stbi_image_free);
  if (!data) return std::unexpected(stbi_failure_reason() ? stbi_failure_reason() : "decode failed");
  DecodedImage out{{}, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  out.rgba.assign(data.get(), data.get() + static_cast<std::size_t>(w) * h * 4);
  return out;
}

// libjpeg reports failures through error_exit, which must not return: it
// jumps back to the decoder with the library's message.
struct JpegFailure {
  // Has to stay the first member: libjpeg holds a pointer to it, and jpeg_fail casts that pointer
  // back to the whole struct.
  jpeg_error_mgr manager;
  std::jmp_buf back;
  char message[JMSG_LENGTH_MAX];
};

// Formats the message before jumping, since the code at the jump point destroys the decoder and
// then reads only the stored text.
[[noreturn]] void jpeg_fail(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  (*info->err->format_message)(info, failure->message);
  std::longjmp(failure->back, 1);
}

// Warnings are passed over, except the end of the data before the end of the
// picture: a cut file fails instead of coming out half grey.
void jpeg_warning(j_common_ptr info, int level) {
  // Level -1 is a warning and higher levels are trace output. The memory source raises this code
  // when it runs out of bytes.
  if (level == -1 && info->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(info);
}

// In place, four bytes per pixel: C, M, Y, K to R, G, B, opaque.
void cmyk_to_rgba(std::vector<std::uint8_t>& pixels, bool inverted) {
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    std::uint8_t* p = &pixels[i];
    // What each ink leaves of the light: 255 for no ink.
    const unsigned black_left = inverted ? p[3] : 255u - p[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned ink_left = inverted ? p[c] : 255u - p[c];
      // Adding 127 rounds to the nearest value. With 255 left by an ink and 200 left by black, the
      // channel becomes 200.
      p[c] = static_cast<std::uint8_t>((ink_left * black_left + 127) / 255);
    }
    p[3] = 255;
  }
}

// libjpeg-turbo, reduced in the DCT while the longer side stays at least
// twice `reduce_to` (0: full size), so the thumbnail filter still has
// pixels to average. Only trivially destructible state lives between the
// jump point and the jumps; the pixel buffer is made before it.
std::expected<DecodedImage, std::string> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint32_t reduce_to) {
  DecodedImage out;
  jpeg_decompress_struct info{};
  JpegFailure failure{};
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  failure.manager.emit_message = jpeg_warning;
  // Changed after setjmp and read after the jump; without volatile its value would then be
  // indeterminate.
  volatile bool too_large = false;
  // Returns 0 on the first pass and 1 when a failure jumps back. The error manager has to be in
  // place before this, and `info` starts zeroed so that it can be destroyed even if its creation
  // failed.
  if (setjmp(failure.back) != 0) {
    jpeg_destroy_decompress(&info);
    if (too_large) return std::unexpected("image dimensions too large");
    return std::unexpected(std::string(failure.message));
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  if (!size_allowed(info.image_width, info.image_height)) {
    too_large = true;
    // Takes the same exit as a libjpeg failure, so the decoder is destroyed in one place.
    std::longjmp(failure.back, 1);
  }
  // Four-channel JPEGs (CMYK, YCCK) have no conversion to RGB in libjpeg:
  // they come out as CMYK and are turned into RGB below.
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  // JCS_EXT_RGBA is a libjpeg-turbo extension that fills the fourth byte with 255.
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  info.scale_num = 1;
  info.scale_denom = 1;
  if (reduce_to > 0) {
    // The strongest reduction is tried first. For reduce_to 256 the longer side must keep 512
    // pixels: 6000 / 8 = 750 is enough, while 3000 / 8 = 375 is not, so 3000 is divided by 4.
    const std::uint64_t longer = std::max(info.image_width, info.image_height);
    for (unsigned denom : {8u, 4u, 2u})
      if (longer / denom >= 2ull * reduce_to) {
        info.scale_denom = denom;
        break;
      }
  }
  jpeg_start_decompress(&info);
  // The reduced dimensions are known only once decompression has started, so the buffer is sized
  // here and not from the header.
  out.width = info.output_width;
  out.height = info.output_height;
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  while (info.output_scanline < info.output_height) {
    // libjpeg advances output_scanline itself, which moves the row pointer on and ends the loop.
    JSAMPROW row = out.rgba.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  // Adobe's writers store the inks inverted, and they mark their files.
  const bool inverted = info.saw_Adobe_marker;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  if (cmyk) cmyk_to_rgba(out.rgba, inverted);
  return out;
}

// A picture more than four times `reduce_to` on a side is scaled by libwebp
// while it decodes, to fit within twice `reduce_to` (the thumbnail encoder's
// own first reduction); others come out at full size.
std::expected<DecodedImage, std::string> decode_webp(std::span<const std::uint8_t> bytes, std::uint32_t reduce_to) {
  int w = 0, h = 0;
  // Looks at the header only, so an oversized picture is refused before any pixel memory is taken.
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return std::unexpected("not a WebP file");
  if (!size_allowed(w, h)) return std::unexpected("image dimensions too large");
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return std::unexpected("WebP decoder version mismatch");
  std::uint32_t out_w = static_cast<std::uint32_t>(w), out_h = static_cast<std::uint32_t>(h);
  const std::uint64_t box = 2ull * reduce_to;
  if (reduce_to > 0 && std::max(out_w, out_h) > 4ull * reduce_to) {
    if (out_w >= out_h) {
      // The height is computed while out_w still holds the original width. For 4000 by 3000 and
      // reduce_to 256, it is (3000 * 512 + 2000) / 4000 = 384, beside a width of 512. The minimum
      // of 1 keeps a very flat picture from vanishing.
      out_h = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (static_cast<std::uint64_t>(out_h) * box + out_w / 2) / out_w));
      out_w = static_cast<std::uint32_t>(box);
    } else {
      out_w = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (static_cast<std::uint64_t>(out_w) * box + out_h / 2) / out_h));
      out_h = static_cast<std::uint32_t>(box);
    }
    config.options.use_scaling = 1;
    config.options.scaled_width = static_cast<int>(out_w);
    config.options.scaled_height = static_cast<int>(out_h);
  }
  DecodedImage out{std::vector<std::uint8_t>(static_cast<std::size_t>(out_w) * out_h * 4), out_w, out_h};
  config.output.colorspace = MODE_RGBA;
  // libwebp writes straight into `out`, so the stride and size below have to describe that buffer
  // exactly.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.rgba.data();
  config.output.u.RGBA.stride = static_cast<int>(out_w * 4);
  config.output.u.RGBA.size = out.rgba.size();
  const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
  // Because the memory is marked as external, this leaves the pixels in `out` alone.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return std::unexpected("invalid WebP data");
  return out;
}

// libtiff reads through these from the caller's bytes; it never writes.
struct TiffMemory {
  std::span<const std::uint8_t> bytes;
  toff_t at = 0;
};
tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* m = static_cast<TiffMemory*>(h);
  // A seek can leave the position behind the end; without this test the unsigned subtraction below
  // would wrap.
  if (m->at >= m->bytes.size()) return 0;
  const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), m->bytes.size() - m->at);
  std::memcpy(buf, m->bytes.data() + m->at, n);
  m->at += n;
  return static_cast<tsize_t>(n);
}
// Never needed for reading, but libtiff expects a full set of callbacks.
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  const toff_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes.size() : 0;
  // The position is not clamped. A backward step arrives as a large unsigned number and gives the
  // right place by wrapping around.
  m->at = base + off;
  return m->at;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes.size(); }
// Returning 0 says that no mapping is available, so the data goes through tiff_read.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

// libtiff's error handler is process-wide and receives no decoder handle, so each thread keeps its
// own latest message here.
std::string& tiff_message() {
  static thread_local std::string message;
  return message;
}
void tiff_error(const char*, const char* fmt, va_list args) {
  char text[512];
  // A longer message is cut to 511 characters and still terminated.
  std::vsnprintf(text, sizeof text, fmt, args);
  tiff_message() = text;
}

std::expected<DecodedImage, std::string> decode_tiff(std::span<const std::uint8_t> bytes) {
  static const bool quiet = [] {
    TIFFSetErrorHandler(tiff_error);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)quiet;
  // Reset for each decode, so a failure without a message does not repeat the error of an earlier
  // file on this thread.
  tiff_message() = "not a TIFF file";
  // Declared before the handle so that it is still alive when TIFFClose runs.
  TiffMemory memory{bytes, 0};
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFClientOpen("memory", "rm", &memory, tiff_read, tiff_write, tiff_seek,
                                                            tiff_close, tiff_size, tiff_map, tiff_unmap),
                                             TIFFClose);
  if (!tif) return std::unexpected(tiff_message());
  // Stays 0 when the tag is missing, which size_allowed then refuses.
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  if (!size_allowed(w, h)) return std::unexpected("image dimensions too large");
  // libtiff only flips toward the asked corner and never transposes, so the
  // rows are read as stored and the orientation tag is turned here in full.
  std::uint16_t stored = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &stored);
  // A value outside 1 to 8 counts as upright, both for the read and for the final turn.
  if (stored < ORIENTATION_TOPLEFT || stored > ORIENTATION_LEFTBOT) stored = ORIENTATION_TOPLEFT;
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
  // Asking for the stored orientation makes libtiff leave the rows where they are. The final 0
  // lets it carry on past a damaged part instead of stopping.
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), stored, 0))
    return std::unexpected(tiff_message());
  DecodedImage out{std::vector<std::uint8_t>(raster.size() * 4), w, h};
  // libtiff packs each pixel into one 32-bit number, and its macros take the channels out whatever
  // the machine's byte order.
  for (std::size_t i = 0; i < raster.size(); ++i) {
    out.rgba[i * 4] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
    out.rgba[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
    out.rgba[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
    out.rgba[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(raster[i]));
  }
  return apply_orientation(std::move(out), stored);
}

bool is_tiff(std::span<const std::uint8_t> b) { return starts(b, {'I', 'I', 42, 0}) || starts(b, {'M', 'M', 0, 42}); }

// The top byte is widened before the shift, since shifting it as an int could reach the sign bit.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// An icon file: a directory of entries, each a PNG file or a headerless BMP
// (DIB with an AND mask below it). The largest entry is decoded.
std::expected<std::span<const std::uint8_t>, std::string> ico_chosen_entry(std::span<const std::uint8_t> bytes) {
  // The header is a zero word, then type 1 for icons or 2 for cursors, then the number of entries.
  if (bytes.size() < 6 || le16(bytes.data()) != 0 || (le16(bytes.data() + 2) != 1 && le16(bytes.data() + 2) != 2))
    return std::unexpected("not an ICO file");
  const std::uint32_t count = le16(bytes.data() + 4);
  if (count == 0 || bytes.size() < 6 + 16ull * count) return std::unexpected("truncated ICO directory");
  std::uint64_t best_area = 0;
  std::span<const std::uint8_t> best;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = bytes.data() + 6 + 16 * i;
    // The directory has one byte per side, and 0 there means 256.
    const std::uint32_t w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256;
    const std::uint32_t size = le32(e + 8), offset = le32(e + 12);
    // An unusable entry is skipped, so one damaged size does not cost the whole icon. Forty bytes
    // is the smallest bitmap header accepted later, and it also covers the fixed reads made from
    // it.
    if (offset > bytes.size() || size > bytes.size() - offset || size < 40) continue;
    // Strictly greater, so the first of several equally large entries is kept.
    if (static_cast<std::uint64_t>(w) * h > best_area) best_area = static_cast<std::uint64_t>(w) * h, best = bytes.subspan(offset, size);
  }
  if (best.empty()) return std::unexpected("no readable ICO entry");
  return best;
}

// Puts a 14-byte BMP file header in front of the bitmap so that an ordinary BMP decoder can read
// it. The entry is copied and the caller's bytes stay unchanged.
std::expected<std::vector<std::uint8_t>, std::string> ico_entry_as_bmp(std::span<const std::uint8_t> entry) {
  const std::uint32_t header = entry.size() >= 4 ? le32(entry.data()) : 0;
  if (header < 40 || header > entry.size()) return std::unexpected("bad ICO bitmap header");
  std::vector<std::uint8_t> bmp(14 + entry.size());
  const std::uint16_t bpp = le16(entry.data() + 14);
  const std::uint32_t colours = le32(entry.data() + 32);
  // Up to 8 bits per pixel a palette of 4-byte colours comes before the pixels, and a count of 0
  // means a full one. At 8 bits that is 1024 bytes, so with a 40-byte header the pixels start at
  // 14 + 40 + 1024 = 1078.
  const std::uint32_t palette = bpp <= 8 ? 4 * (colours ? colours : (1u << bpp)) : 0;
  const std::uint32_t pixels_at = 14 + header + palette;
  const std::uint32_t file_size = static_cast<std::uint32_t>(bmp.size());
  const std::uint8_t file_header[14] = {'B', 'M', static_cast<std::uint8_t>(file_size), static_cast<std::uint8_t>(file_size >> 8),
                                        static_cast<std::uint8_t>(file_size >> 16), static_cast<std::uint8_t>(file_size >> 24),
                                        0, 0, 0, 0, static_cast<std::uint8_t>(pixels_at), static_cast<std::uint8_t>(pixels_at >> 8),
                                        static_cast<std::uint8_t>(pixels_at >> 16), static_cast<std::uint8_t>(pixels_at >> 24)};
  std::memcpy(bmp.data(), file_header, 14);
  std::memcpy(bmp.data() + 14, entry.data(), entry.size());
  // The stored height counts the colour rows and the mask rows together, so 64 stands for a
  // 32-pixel icon. The halved number is written back, and the mask below the picture is not
  // decoded.
  const std::int32_t height = static_cast<std::int32_t>(le32(entry.data() + 8)) / 2;
  for (int k = 0; k < 4; ++k) bmp[14 + 8 + k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(height) >> (8 * k));
  return bmp;
}

namespace {

std::expected<DecodedImage, std::string> decode_ico(std::span<const std::uint8_t> bytes) {
  auto entry = ico_chosen_entry(bytes);
  if (!entry) return std::unexpected(entry.error());
  const std::span<const std::uint8_t> best = *entry;
  // A PNG entry is a complete file of its own and needs no added header.
  if (starts(best, {0x89, 'P', 'N', 'G'})) return decode_stb(best);
  auto bmp = ico_entry_as_bmp(best);
  if (!bmp) return std::unexpected(bmp.error());
  return decode_stb(*bmp);
}

}  // namespace

// TGA has no signature, so this tests only for a full header and a colour map byte of 0 or 1. That
// already rules out a BMP, which has the letter M in that place.
bool has_tga_header(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kTgaHeaderSize = 18;
  return bytes.size() >= kTgaHeaderSize && bytes[1] <= 1;
}

// Picks one decoder and returns its result or its error; there is no second try with another.
// `reduce_to` is passed to the JPEG and WebP decoders alone, so callers have to expect full-size
// pictures from the rest.
std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                      std::optional<std::string_view> format, std::uint32_t reduce_to) {
  if (bytes.empty()) return std::unexpected("empty file");
  const std::string f = format ? lower(*format) : std::string();
  // The extension decides the decoder: content of another kind is an error.
  if (f == "png") return starts(bytes, {0x89, 'P', 'N', 'G'}) ? decode_stb(bytes) : std::unexpected("not a PNG file");
  if (f == "jpg" || f == "jpeg")
    return starts(bytes, {0xFF, 0xD8, 0xFF}) ? decode_jpeg(bytes, reduce_to) : std::unexpected("not a JPEG file");
  if (f == "gif") return starts(bytes, {'G', 'I', 'F', '8'}) ? decode_stb(bytes) : std::unexpected("not a GIF file");
  if (f == "bmp") return starts(bytes, {'B', 'M'}) ? decode_stb(bytes) : std::unexpected("not a BMP file");
  // stb detects the kind itself: a BMP, PNM or PSD named ".tga" would
  // otherwise come out as what it is.
  if (f == "tga") return has_tga_header(bytes) ? decode_stb(bytes) : std::unexpected("not a TGA file");
  if (f == "tif" || f == "tiff") return decode_tiff(bytes);
  if (f == "ico") return decode_ico(bytes);
  if (f == "webp") return decode_webp(bytes, reduce_to);
  // From here on the extension was missing or unknown and the content decides. RIFF also wraps
  // other kinds of data, so the WEBP mark at byte 8 is needed as well.
  if (bytes.size() >= 12 && starts(bytes, {'R', 'I', 'F', 'F'}) && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
    return decode_webp(bytes, reduce_to);
  if (is_tiff(bytes)) return decode_tiff(bytes);
  if (starts(bytes, {0, 0, 1, 0})) return decode_ico(bytes);
  if (starts(bytes, {0xFF, 0xD8, 0xFF})) return decode_jpeg(bytes, reduce_to);
  // stb reads past the end of a PSD as zeros: a broken document would come
  // out black instead of refused.
  if (starts(bytes, {'8', 'B', 'P', 'S'})) return decode_psd_composite(bytes);
  // stb comes last and tries its own formats; data that none of them matches fails there.
  return decode_stb(bytes);
}

// Returns the tag's number unchecked, or nothing when it is absent or the metadata cannot be read.
// A damaged EXIF block therefore leaves a picture unturned instead of failing its thumbnail.
std::optional<int> exif_orientation(std::span<const std::uint8_t> bytes) {
  static const bool quiet = [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    return true;
  }();
  (void)quiet;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!exiv2_detail::exiv2_reads_as_still_picture(bytes)) return std::nullopt;
  try {
    auto image = Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size()));
    if (!image.get()) return std::nullopt;
    // Has to run before exifData, which is empty until the metadata has been read.
    image->readMetadata();
    const auto& exif = image->exifData();
    auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (it == exif.end() || it->count() == 0) return std::nullopt;
    return static_cast<int>(it->toLong());
  } catch (...) {
    return std::nullopt;
  }
#pragma GCC diagnostic pop
}

namespace {
// Fills the output pixel by pixel, asking `source_of` which input pixel belongs there. It must
// return coordinates inside the input, because nothing is checked here; `swap` exchanges the sides
// for quarter turns.
DecodedImage remap(const DecodedImage& in, bool swap, auto source_of) {
  DecodedImage out;
  out.width = swap ? in.height : in.width;
  out.height = swap ? in.width : in.height;
  out.rgba.resize(in.rgba.size());
  for (std::uint32_t y = 0; y < out.height; ++y)
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const auto [sx, sy] = source_of(x, y);
      std::memcpy(&out.rgba[(static_cast<std::size_t>(y) * out.width + x) * 4],
                  &in.rgba[(static_cast<std::size_t>(sy) * in.width + sx) * 4], 4);
    }
  return out;
}
}  // namespace

// Maps the EXIF values 2 to 8 to mirrors and turns, and returns the picture unchanged for 1 and
// for unknown values.
DecodedImage apply_orientation(DecodedImage image, int orientation) {
  const std::uint32_t w = image.width, h = image.height;
  using P = std::pair<std::uint32_t, std::uint32_t>;
  switch (orientation) {
    case 2: return remap(image, false, [&](std::uint32_t x, std::uint32_t y) { return P{w - 1 - x, y}; });
    case 3: return remap(image, false, [&](std::uint32_t x, std::uint32_t y) { return P{w - 1 - x, h - 1 - y}; });
    case 4: return remap(image, false, [&](std::uint32_t x, std::uint32_t y) { return P{x, h - 1 - y}; });
    // Output is h wide and w high from here on.
    case 5: return remap(image, true, [&](std::uint32_t x, std::uint32_t y) { return P{y, x}; });
    // A quarter turn clockwise: a 3 by 2 input becomes 2 by 3, and output pixel (0, 0) comes from
    // (0, 1), the bottom left corner.
    case 6: return remap(image, true, [&](std::uint32_t x, std::uint32_t y) { return P{y, h - 1 - x}; });
    case 7: return remap(image, true, [&](std::uint32_t x, std::uint32_t y) { return P{w - 1 - y, h - 1 - x}; });
    // The opposite turn: output pixel (0, 0) comes from (w - 1, 0), the top right corner.
    case 8: return remap(image, true, [&](std::uint32_t x, std::uint32_t y) { return P{w - 1 - y, x}; });
    default: return image;
  }
}

std::vector<std::string> CommonImageExtractor::extensions() const {
  return {"png", "jpg", "jpeg", "gif", "bmp", "tiff", "tif", "tga", "webp", "ico"};
}

ExtractResult CommonImageExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                            std::optional<std::string_view> extension,
                                            std::optional<std::string_view>) const {
  // The thumbnail edge doubles as the reduction hint, so a large JPEG or WebP may already arrive
  // smaller here.
  auto decoded = decode_image(content, extension, edge);
  if (!decoded) return std::unexpected(ExtractError::failed("image decode error: " + decoded.error()));
  DecodedImage image = std::move(*decoded);
  // The encoder's own quick first reduction, done before the turn so the
  // turn copies a small picture rather than the full one.
  const std::uint64_t edge_px = std::max<std::uint32_t>(edge, 1);
  // At edge 256, a picture with a side above 1024 is reduced to fit 512 by 512. The box is square,
  // so the result is the same whether the turn comes before or after.
  if (std::max(image.width, image.height) > 4 * edge_px) {
    auto reduced = box_reduce_to_fit(RgbaPicture{std::move(image.rgba), image.width, image.height},
                                     static_cast<std::uint32_t>(2 * edge_px), static_cast<std::uint32_t>(2 * edge_px));
    // The pixels were moved into the reduction, so `image` has to be refilled before anything
    // below uses it.
    image = DecodedImage{std::move(reduced.pixels), reduced.width, reduced.height};
  }
  // A TIFF's orientation tag is its EXIF orientation, already turned by its decoder.
  if (!is_tiff(content))
    if (auto orientation = exif_orientation(content)) image = apply_orientation(std::move(image), *orientation);
  auto encoded = encode_thumbnail_webp(RgbaPicture{std::move(image.rgba), image.width, image.height}, edge);
  if (!encoded) return std::unexpected(ExtractError::failed(encoded.error()));
  return ExtractOutput{std::move(*encoded), std::nullopt};
}

}  // namespace tw2::file_metadata
