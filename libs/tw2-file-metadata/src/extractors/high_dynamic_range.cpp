#include "tw2/file_metadata/extractors/high_dynamic_range.hpp"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <stb/stb_image.h>

#include "exr_memory.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"

namespace tw2::file_metadata {

std::uint8_t tone_map_sample(float v) {
  if (std::isnan(v)) v = 0;
  v = std::clamp(v, 0.0f, 65504.0f);
  v = v * (2.51f * v + 0.03f) / (v * (2.43f * v + 0.59f) + 0.14f);
  v = std::clamp(v, 0.0f, 1.0f);
  v = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
  return static_cast<std::uint8_t>(std::min(255.0f, std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f)));
}

std::uint8_t alpha_sample(float v) {
  if (!(v > 0)) return 0;
  return static_cast<std::uint8_t>(std::min(255.0f, std::round(std::min(v, 1.0f) * 255.0f)));
}

namespace {

// OpenEXR's input from the caller's bytes.
class ExrBytes final : public Imf::IStream {
 public:
  explicit ExrBytes(std::span<const std::uint8_t> bytes) : Imf::IStream("memory"), bytes_(bytes) {}
  bool read(char c[], int n) override {
    if (n < 0 || static_cast<std::uint64_t>(n) > bytes_.size() - std::min<std::uint64_t>(at_, bytes_.size()))
      throw std::runtime_error("unexpected end of file");
    std::memcpy(c, bytes_.data() + at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::uint64_t>(n);
    return at_ < bytes_.size();
  }
  std::uint64_t tellg() override { return at_; }
  void seekg(std::uint64_t pos) override { at_ = pos; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t at_ = 0;
};

ExtractResult encoded(std::vector<std::uint8_t> rgba, std::uint32_t w, std::uint32_t h, std::uint32_t edge) {
  auto picture = encode_thumbnail_webp(RgbaPicture{std::move(rgba), w, h}, edge);
  if (!picture) return std::unexpected(ExtractError::failed(picture.error()));
  return ExtractOutput{std::move(*picture), std::nullopt};
}

ExtractResult read_exr(std::span<const std::uint8_t> content, std::uint32_t edge) {
  // The C++ reader sizes its offset tables from the header as it opens the
  // file; the core reader checks the header first.
  if (!exr_detail::exr_header_fits(content, kMaxExrPixels))
    return std::unexpected(ExtractError::failed("EXR read error: image too large or header damaged"));
  try {
    ExrBytes stream(content);
    Imf::InputFile file(stream);
    const auto window = file.header().dataWindow();
    const std::int64_t w64 = static_cast<std::int64_t>(window.max.x) - window.min.x + 1;
    const std::int64_t h64 = static_cast<std::int64_t>(window.max.y) - window.min.y + 1;
    // A side cap besides the pixel cap: the float strip below holds up to 64
    // rows of the full width.
    if (w64 <= 0 || h64 <= 0 || w64 > 65536 || h64 > 65536 ||
        static_cast<std::uint64_t>(w64) * static_cast<std::uint64_t>(h64) > kMaxExrPixels)
      return std::unexpected(ExtractError::failed("EXR read error: image too large"));
    const auto w = static_cast<std::size_t>(w64), h = static_cast<std::size_t>(h64);
    const auto& channels = file.header().channels();
    const bool rgb = channels.findChannel("R") && channels.findChannel("G") && channels.findChannel("B");
    if (!rgb && !channels.findChannel("Y"))
      return std::unexpected(ExtractError::failed("EXR read error: neither R, G and B nor Y channels"));
    std::vector<std::uint8_t> rgba(w * h * 4);
    constexpr std::size_t kStrip = 64;
    std::vector<float> strip(w * std::min(kStrip, h) * 4);
    for (std::size_t y0 = 0; y0 < h; y0 += kStrip) {
      const std::size_t rows = std::min(kStrip, h - y0);
      std::fill(strip.begin(), strip.end(), 0.0f);
      // Slices address the data window's coordinates: shift the base so the
      // strip's first row lands at the buffer's start.
      char* base = reinterpret_cast<char*>(strip.data()) -
                   (static_cast<std::ptrdiff_t>(window.min.x) + (static_cast<std::ptrdiff_t>(window.min.y) + static_cast<std::ptrdiff_t>(y0)) * static_cast<std::ptrdiff_t>(w)) *
                       static_cast<std::ptrdiff_t>(4 * sizeof(float));
      const std::size_t xs = 4 * sizeof(float), ys = xs * w;
      Imf::FrameBuffer fb;
      if (rgb) {
        fb.insert("R", Imf::Slice(Imf::FLOAT, base, xs, ys));
        fb.insert("G", Imf::Slice(Imf::FLOAT, base + sizeof(float), xs, ys));
        fb.insert("B", Imf::Slice(Imf::FLOAT, base + 2 * sizeof(float), xs, ys));
      } else {
        fb.insert("Y", Imf::Slice(Imf::FLOAT, base, xs, ys));
      }
      fb.insert("A", Imf::Slice(Imf::FLOAT, base + 3 * sizeof(float), xs, ys, 1, 1, 1.0));
      file.setFrameBuffer(fb);
      file.readPixels(window.min.y + static_cast<int>(y0), window.min.y + static_cast<int>(y0 + rows) - 1);
      for (std::size_t i = 0; i < rows * w; ++i) {
        const float* p = &strip[i * 4];
        std::uint8_t* o = &rgba[(y0 * w + i) * 4];
        o[0] = tone_map_sample(p[0]);
        o[1] = rgb ? tone_map_sample(p[1]) : o[0];
        o[2] = rgb ? tone_map_sample(p[2]) : o[0];
        o[3] = alpha_sample(p[3]);
      }
    }
    return encoded(std::move(rgba), static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), edge);
  } catch (const std::exception& e) {
    return std::unexpected(ExtractError::failed(std::string("EXR read error: ") + e.what()));
  }
}

// Where the pixel data begins, found as stb reads the header: after the
// signature line, lines up to one that is empty or begins with a NUL (which
// stb takes for empty), then the resolution line. The end of the content
// when the header runs out.
std::size_t radiance_data_start(std::span<const std::uint8_t> content) {
  auto next_line = [&](std::size_t from) {
    const auto end = std::find(content.begin() + static_cast<std::ptrdiff_t>(from), content.end(), '\n');
    return end == content.end() ? content.size() : static_cast<std::size_t>(end - content.begin()) + 1;
  };
  std::size_t at = next_line(0);
  while (at < content.size() && content[at] != '\n' && content[at] != 0) at = next_line(at);
  if (at >= content.size()) return content.size();
  return next_line(next_line(at));
}

// The run-length scan lines of a Radiance file hold no empty run: stb's
// decoder would loop forever on one, and past the end of the data it reads
// zeros, so a line cut short is one too. Flat data that stb falls back to
// must be whole: its short reads leave pixels unset. Walks the lines after
// the header as the decoder does; lines it refuses pass. Result: null, or
// what is wrong.
const char* radiance_data_problem(std::span<const std::uint8_t> content, std::size_t at, int width, int height) {
  constexpr const char* kShort = "image data shorter than the picture";
  constexpr const char* kDamaged = "damaged run-length data";
  if (width < 8 || width >= 32768) return nullptr;
  auto byte = [&](std::size_t i) -> int { return i < content.size() ? content[i] : 0; };
  for (int line = 0; line < height; ++line) {
    // Flat from here: stb decodes the whole picture again from this line on.
    if (byte(at) != 2 || byte(at + 1) != 2 || (byte(at + 2) & 0x80)) {
      const std::uint64_t flat = 4ull * static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
      return content.size() - std::min(at, content.size()) < flat ? kShort : nullptr;
    }
    if ((byte(at + 2) << 8 | byte(at + 3)) != width) return nullptr;  // refused by the decoder
    at += 4;
    for (int channel = 0; channel < 4; ++channel) {
      int filled = 0;
      while (filled < width) {
        int count = byte(at++);
        const bool run = count > 128;
        if (run) count -= 128;
        if (count == 0 || count > width - filled) return kDamaged;
        filled += count;
        at += run ? 1 : static_cast<std::size_t>(count);
      }
    }
  }
  return nullptr;
}

ExtractResult read_radiance(std::span<const std::uint8_t> content, std::uint32_t edge) {
  if (content.empty() || content.size() > static_cast<std::size_t>(INT32_MAX))
    return std::unexpected(ExtractError::failed("HDR load error: bad file size"));
  const int size = static_cast<int>(content.size());
  int w = 0, h = 0, channels = 0;
  // The signature test sets no reason; the thread's last one may be left
  // from an earlier, unrelated decode.
  if (!stbi_is_hdr_from_memory(content.data(), size))
    return std::unexpected(ExtractError::failed("HDR load error: not a Radiance file"));
  if (!stbi_info_from_memory(content.data(), size, &w, &h, &channels))
    return std::unexpected(ExtractError::failed(std::string("HDR load error: ") +
                                                (stbi_failure_reason() ? stbi_failure_reason() : "unreadable header")));
  if (w <= 0 || h <= 0 || static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kMaxRadiancePixels)
    return std::unexpected(ExtractError::failed("HDR load error: image too large"));
  // Every scan line takes bytes after the header: 4 per pixel, or in
  // run-length form a 4-byte head and at least 2 bytes per 127 pixels of
  // each of its 4 channels. A header that declares more lines than the data
  // can hold (a long header is no data) would have the decoder fill them
  // all from nothing.
  const std::uint64_t flat_line = 4ull * static_cast<std::uint64_t>(w);
  const std::uint64_t rle_line = 4 + 8 * ((static_cast<std::uint64_t>(w) + 126) / 127);
  const std::uint64_t min_line = (w < 8 || w > 32767) ? flat_line : std::min(flat_line, rle_line);
  const std::size_t data_start = radiance_data_start(content);
  if (min_line * static_cast<std::uint64_t>(h) > content.size() - data_start)
    return std::unexpected(ExtractError::failed("HDR load error: image data shorter than the picture"));
  if (const char* problem = radiance_data_problem(content, data_start, w, h))
    return std::unexpected(ExtractError::failed(std::string("HDR load error: ") + problem));
  std::unique_ptr<float, void (*)(void*)> data(stbi_loadf_from_memory(content.data(), size, &w, &h, &channels, 0), stbi_image_free);
  if (!data) return std::unexpected(ExtractError::failed(std::string("HDR load error: ") + stbi_failure_reason()));
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::vector<std::uint8_t> rgba(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    const float* p = data.get() + i * channels;
    std::uint8_t* o = &rgba[i * 4];
    if (channels >= 3) {
      o[0] = tone_map_sample(p[0]), o[1] = tone_map_sample(p[1]), o[2] = tone_map_sample(p[2]);
      o[3] = channels == 4 ? alpha_sample(p[3]) : 255;
    } else {
      o[0] = o[1] = o[2] = tone_map_sample(p[0]);
      o[3] = channels == 2 ? alpha_sample(p[1]) : 255;
    }
  }
  return encoded(std::move(rgba), static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), edge);
}

}  // namespace

ExtractResult HighDynamicRangeExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                                 std::optional<std::string_view>, std::optional<std::string_view>) const {
  if (content.size() >= 4 && (content[0] | content[1] << 8 | content[2] << 16 | static_cast<std::uint32_t>(content[3]) << 24) == 20000630u)
    return read_exr(content, edge);
  return read_radiance(content, edge);
}

}  // namespace tw2::file_metadata
