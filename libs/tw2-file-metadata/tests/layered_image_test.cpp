#include "tw2/file_metadata/extractors/layered_image.hpp"

#include <gtest/gtest.h>
#include <webp/decode.h>

namespace tw2::file_metadata {
namespace {

// A small writer of PSD documents: header, empty colour and resource
// sections, a layer section holding only the layer count (in the layer info,
// or as 16-bit documents keep it, in an "Lr16" block), and the composite
// channels raw or PackBits-packed (one literal run per row).
struct PsdWriter {
  std::uint32_t width = 4, height = 2;
  std::uint16_t mode = 3, depth = 8;
  std::int16_t layers = 0;
  bool packed = false;
  bool lr16 = false;
  std::vector<std::vector<std::uint8_t>> channels;  // each width × height samples

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    auto be = [&](std::uint64_t v, int n) { for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i))); };
    out.insert(out.end(), {'8', 'B', 'P', 'S'});
    be(1, 2);
    be(0, 6);
    be(channels.size(), 2);
    be(height, 4);
    be(width, 4);
    be(depth, 2);
    be(mode, 2);
    be(0, 4);
    be(0, 4);
    if (layers && lr16) {
      be(34, 4);  // layer and mask section
      be(0, 4);   // empty layer info
      be(0, 4);   // global layer mask info
      out.insert(out.end(), {'8', 'B', 'I', 'M', 'P', 'a', 't', 't'});
      be(0, 4);  // an unrelated block before the layers
      out.insert(out.end(), {'8', 'B', 'I', 'M', 'L', 'r', '1', '6'});
      be(2, 4);
      be(static_cast<std::uint16_t>(layers), 2);
    } else if (layers) {
      be(6, 4);  // layer and mask section
      be(2, 4);  // layer info length
      be(static_cast<std::uint16_t>(layers), 2);
    } else {
      be(0, 4);
    }
    be(packed ? 1 : 0, 2);
    if (!packed) {
      for (const auto& ch : channels) out.insert(out.end(), ch.begin(), ch.end());
      return out;
    }
    for (std::size_t c = 0; c < channels.size(); ++c)
      for (std::uint32_t y = 0; y < height; ++y) be(width + 1, 2);
    for (const auto& ch : channels)
      for (std::uint32_t y = 0; y < height; ++y) {
        out.push_back(static_cast<std::uint8_t>(width - 1));
        out.insert(out.end(), ch.begin() + y * width, ch.begin() + (y + 1) * width);
      }
    return out;
  }
};

std::vector<std::uint8_t> plane(std::uint32_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

std::vector<std::uint8_t> first_pixel(const EncodedPicture& p) {
  int w = 0, h = 0;
  auto* data = WebPDecodeRGBA(p.bytes.data(), p.bytes.size(), &w, &h);
  std::vector<std::uint8_t> px(data, data + 4);
  WebPFree(data);
  return px;
}

TEST(LayeredImage, DocumentsGivePictureAndFacts) {
  struct Case {
    const char* name;
    PsdWriter psd;
    std::vector<std::uint8_t> pixel;
    const char* space;
  };
  PsdWriter rgb;
  rgb.channels = {plane(8, 200), plane(8, 100), plane(8, 50)};
  rgb.layers = 3;
  PsdWriter rgba = rgb;
  rgba.channels.push_back(plane(8, 128));
  rgba.packed = true;
  rgba.layers = -2;
  PsdWriter gray;
  gray.mode = 1;
  gray.channels = {plane(8, 90)};
  PsdWriter deep = rgb;
  deep.depth = 16;
  deep.lr16 = true;
  deep.layers = 5;
  deep.channels = {plane(16, 200), plane(16, 100), plane(16, 50)};
  const Case cases[] = {
      {"rgb raw, opaque", rgb, {200, 100, 50, 255}, "Rgb"},
      {"rgba packed", rgba, {200, 100, 50, 128}, "Rgb"},
      {"grayscale", gray, {90, 90, 90, 255}, "Grayscale"},
      {"16-bit, layers in Lr16", deep, {200, 100, 50, 255}, "Rgb"},
  };
  LayeredImageExtractor extractor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = extractor.extract(c.psd.bytes(), 256, "psd", std::nullopt);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(out->thumbnail && out->metadata);
    EXPECT_EQ(out->thumbnail->width, 4u);
    EXPECT_EQ(out->thumbnail->height, 2u);
    EXPECT_EQ(first_pixel(*out->thumbnail), c.pixel);
    EXPECT_EQ((*out->metadata)["color_space"], c.space);
    EXPECT_EQ((*out->metadata)["width"], 4);
    EXPECT_EQ((*out->metadata)["height"], 2);
    EXPECT_EQ((*out->metadata)["bit_depth"], c.psd.depth);
    EXPECT_EQ((*out->metadata)["layers"], std::abs(c.psd.layers));
  }
}

TEST(LayeredImage, DamagedDocumentsFailWithTheirMessage) {
  LayeredImageExtractor extractor;
  PsdWriter rgb;
  rgb.channels = {plane(8, 1), plane(8, 2), plane(8, 3)};
  auto short_data = rgb.bytes();
  short_data.resize(short_data.size() - 5);
  PsdWriter packed = rgb;
  packed.packed = true;
  auto short_packed = packed.bytes();
  short_packed.resize(short_packed.size() - 1);
  PsdWriter huge = rgb;
  huge.width = 30000;
  huge.height = 30000;  // declares 3.6 GB of pixels in a file of a few bytes
  PsdWriter wide = rgb;
  wide.width = 30001;
  auto bad_sig = rgb.bytes();
  const auto whole = rgb.bytes();
  const std::vector<std::uint8_t> header_only(whole.begin(), whole.begin() + 20);
  bad_sig[0] = 'X';
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {short_data, "extraction failed: PSD to image failed"},
      {short_packed, "extraction failed: PSD to image failed"},
      {huge.bytes(), "extraction failed: PSD parse error: picture too large"},
      {wide.bytes(), "extraction failed: PSD parse error: bad dimensions"},
      {bad_sig, "extraction failed: PSD parse error: not a PSD file"},
      {header_only, "extraction failed: PSD parse error: truncated header"},
  };
  for (const auto& [bytes, message] : cases) {
    auto out = extractor.extract(bytes, 256, "psd", std::nullopt);
    ASSERT_FALSE(out) << message;
    EXPECT_EQ(out.error().text(), message);
  }
}

}  // namespace
}  // namespace tw2::file_metadata
