/*
 * Draws small SVG documents given as strings through SvgDrawingExtractor and judges the WebP
 * result by its size and by the alpha of chosen pixels. Alpha is enough because shapes are filled
 * with opaque black by default while an untouched canvas stays transparent. The cases cover how
 * the frame is chosen, what happens to filters and outside images, and which documents are refused
 * with which message.
 */
#include "tw2/file_metadata/extractors/svg_drawing.hpp"

#include <gtest/gtest.h>
#include <webp/decode.h>

#include <fstream>

#include <stb/stb_image_write.h>

#include "vossel/testing/temp_dir.hpp"

namespace tw2::file_metadata {
namespace {

// The span only borrows the string's bytes, which live until the call returns. The edge limits the
// longer side of the picture.
ExtractResult draw(const std::string& svg, std::uint32_t edge = 256) {
  SvgDrawingExtractor extractor;
  return extractor.extract(std::span(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()), edge, "svg", std::nullopt);
}

// Alpha of the picture's pixel at (x, y).
int alpha_at(const EncodedPicture& p, int x, int y) {
  // Expects a WebP picture and a point inside it, since neither is checked.
  int w = 0, h = 0;
  auto* px = WebPDecodeRGBA(p.bytes.data(), p.bytes.size(), &w, &h);
  // Rows follow one another with four bytes per pixel and alpha last: in a picture 16 wide, (1, 1)
  // is at (16 + 1) * 4 + 3 = 71.
  const int a = px[(y * w + x) * 4 + 3];
  // The buffer belongs to libwebp's allocator, so the alpha is read first and the buffer is then
  // freed with WebPFree.
  WebPFree(px);
  return a;
}

TEST(SvgDrawing, SizesAndFrames) {
  struct Case {
    std::string svg;
    // The expected size after fitting into 256. Smaller drawings are not enlarged, so 16 by 16
    // stays. 300 by 100 becomes 256 by 85. The 601 by 11 case gives 11 * 256 / 601 = 4.7, rounded
    // to 5, where the fractional frame would give 4.3 and so 4.
    std::uint32_t width, height;
    // False only for the 10 by 10 square in the 100 by 100 default frame, whose far corner stays
    // empty.
    bool fills = true;  // the content covers the whole frame
  };
  const Case cases[] = {
      {R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16"/></svg>)svg", 16, 16},
      {R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1000 500"><rect width="1000" height="500"/></svg>)svg", 256, 128},
      {R"svg(<svg xmlns="http://www.w3.org/2000/svg"><rect x="500" y="500" width="40" height="20"/></svg>)svg", 40, 20},
      // One declared side: still framed by the content, drawn where it lies,
      // also past the declared side.
      {R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="700"><rect x="500" y="500" width="40" height="20"/></svg>)svg", 40, 20},
      {R"svg(<svg xmlns="http://www.w3.org/2000/svg" height="7in"><rect x="500" y="500" width="40" height="20"/></svg>)svg", 40, 20},
      {R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="700"><rect x="800" y="10" width="40" height="20"/></svg>)svg", 40, 20},
      // Both declared, one a percentage: the fixed side keeps its length.
      {R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="300" height="100%"><rect width="600" height="100"/></svg>)svg", 256, 85},
      {R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="100%" height="100%"><rect width="10" height="10"/></svg>)svg", 100, 100, false},
      {R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="1in" height="0.5in"><rect width="100%" height="100%"/></svg>)svg", 96, 48},
      // Scaled from the whole-pixel size 601 x 11, not from the fractional frame.
      {R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 600.9 10.1"><rect width="600.9" height="10.1"/></svg>)svg", 256, 5},
  };
  for (const auto& c : cases) {
    auto out = draw(c.svg);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->thumbnail->format, "webp");
    EXPECT_EQ(out->thumbnail->width, c.width) << c.svg;
    EXPECT_EQ(out->thumbnail->height, c.height) << c.svg;
    // One pixel in from the corner; a frame placed wrongly around the content would leave this
    // transparent.
    EXPECT_EQ(alpha_at(*out->thumbnail, 1, 1), 255) << c.svg;
    if (c.fills) {
      // The opposite corner catches content that is shifted or cut off on the far sides.
      EXPECT_EQ(alpha_at(*out->thumbnail, static_cast<int>(c.width) - 2, static_cast<int>(c.height) - 2), 255) << c.svg;
    }
  }
}

TEST(SvgDrawing, EmptyDocumentWithoutSizeGetsTheDefaultSize) {
  // A percentage size is of a viewport the thumbnail lacks, as a left-out one.
  for (const char* svg : {R"svg(<svg xmlns="http://www.w3.org/2000/svg"><g/></svg>)svg",
                          R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="100%" height="100%"><g/></svg>)svg"}) {
    auto out = draw(svg);
    ASSERT_TRUE(out) << out.error().text() << svg;
    EXPECT_EQ(out->thumbnail->width, 100u) << svg;
    EXPECT_EQ(out->thumbnail->height, 100u) << svg;
    // Transparent in the middle: no background is painted behind an empty drawing.
    EXPECT_EQ(alpha_at(*out->thumbnail, 50, 50), 0) << svg;
  }
}

TEST(SvgDrawing, DanglingFiltersAreDroppedOthersKept) {
  auto dangling = draw(R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10" filter="url(#gone)"/></svg>)svg");
  ASSERT_TRUE(dangling) << dangling.error().text();
  // An opaque pixel shows that the rectangle is still drawn although its filter refers to nothing.
  EXPECT_EQ(alpha_at(*dangling->thumbnail, 5, 5), 255);
  // The attribute's text inside another attribute's value is not the attribute.
  auto quoted = draw(R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10" class=' filter="x' filter="url(#gone)"/></svg>)svg");
  ASSERT_TRUE(quoted) << quoted.error().text();
  // If the text inside class were taken for the attribute, the real dangling filter after it would
  // stay.
  EXPECT_EQ(alpha_at(*quoted->thumbnail, 5, 5), 255);
  auto kept = draw(R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><filter id="f"><feFlood flood-opacity="0"/><feComposite in2="SourceGraphic" operator="in"/></filter><rect width="10" height="10" filter="url(#f)"/></svg>)svg");
  ASSERT_TRUE(kept) << kept.error().text();
  // The filter replaces the rectangle with a fully transparent flood, so alpha 0 proves that a
  // filter with an existing target was applied.
  EXPECT_EQ(alpha_at(*kept->thumbnail, 5, 5), 0);
}

// Callback for stb's PNG writer; ctx is the target string. It appends, so the data may arrive in
// several pieces.
void gather_svg(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<char*>(data), static_cast<std::size_t>(size));
}

TEST(SvgDrawing, OutsideFilesAreNeverLoaded) {
  vossel::testing::TempDir dir;
  // Opaque pixels, so the image would be visible if it were loaded; the 16 passed below is the row
  // length, 4 pixels of 4 bytes.
  std::vector<std::uint8_t> px(4 * 4 * 4, 255);
  std::string png;
  stbi_write_png_to_func(gather_svg, &png, 4, 4, 4, px.data(), 16);
  std::ofstream(dir.path() / "outside.png", std::ios::binary) << png;
  // The same existing file as a file URL, an absolute path and a bare name.
  const std::string hrefs[] = {"file://" + (dir.path() / "outside.png").string(), (dir.path() / "outside.png").string(), "outside.png"};
  for (const std::string& href : hrefs) {
    auto out = draw(R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="8" height="8"><rect width="1" height="1"/><image width="8" height="8" xlink:href=")svg" +
                    href + R"svg("/></svg>)svg");
    ASSERT_TRUE(out) << out.error().text();
    // Only the image would cover (5, 5), since the rectangle ends at 1. Alpha 0 therefore means
    // that the image was left out while the rest was still drawn.
    EXPECT_EQ(alpha_at(*out->thumbnail, 5, 5), 0) << href;
  }
}

TEST(SvgDrawing, HostileAndBrokenDocuments) {
  std::string many = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4">)svg";
  // The "<=" makes one more element than the limit, even before the root is counted.
  for (std::uint64_t i = 0; i <= kMaxSvgElements; ++i) many += "<g/>";
  many += "</svg>";
  // The last four hold bytes that are not UTF-8: ff can't occur at all, c0 af is an overlong form,
  // ed a0 80 encodes a surrogate, and f4 90 80 80 lies above U+10FFFF.
  const std::pair<std::string, std::string> cases[] = {
      {many, "extraction failed: SVG parse error: more than 200000 elements"},
      {R"svg(<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY a "aaaa">]><svg xmlns="http://www.w3.org/2000/svg">&a;</svg>)svg",
       "extraction failed: SVG parse error: entity declarations are not accepted"},
      {"<svg", "extraction failed: SVG parse error: "},
      {std::string("<svg>\xff</svg>"), "extraction failed: invalid UTF-8: "},
      {std::string("<svg>\xc0\xaf</svg>"), "extraction failed: invalid UTF-8: "},
      {std::string("<svg>\xed\xa0\x80</svg>"), "extraction failed: invalid UTF-8: "},
      {std::string("<svg>\xf4\x90\x80\x80</svg>"), "extraction failed: invalid UTF-8: "},
  };
  for (const auto& [svg, message] : cases) {
    auto out = draw(svg);
    ASSERT_FALSE(out) << message;
    // Only the beginning is compared, because some messages go on with detail about the error.
    EXPECT_TRUE(out.error().text().starts_with(message)) << out.error().text();
  }
}

}  // namespace
}  // namespace tw2::file_metadata
