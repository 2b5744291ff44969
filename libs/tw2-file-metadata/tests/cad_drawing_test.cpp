/*
 * Checks that extract_cad_metadata draws a DXF into a thumbnail with facts about the drawing, and
 * that a DWG is answered from its stored preview or with an error. The inputs are two short DXF
 * texts and DWG bytes, mostly from dwg_fixture. Further tests compare the extension list with the
 * registry, follow preview pixels through the encoder and check the sizes that cad_thumbnail_size
 * picks.
 */
#include "tw2/file_metadata/extractors/cad_drawing.hpp"

#include <gtest/gtest.h>

#include "dwg_fixture.hpp"
#include "tw2/file_metadata/provider/registry.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"

namespace tw2::file_metadata {
namespace {

// The span owns nothing, so the text must outlive it; the callers pass literals and constants.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// DXF text alternates a group code and its value. This is one LINE on layer 0 from (0, 0), codes
// 10 and 20, to (100, 50), codes 11 and 21.
const std::string kLine =
    "0\nSECTION\n2\nENTITIES\n0\nLINE\n8\n0\n10\n0\n20\n0\n11\n100\n21\n50\n0\nENDSEC\n0\nEOF\n";
const std::string kEmpty = "0\nSECTION\n2\nENTITIES\n0\nENDSEC\n0\nEOF\n";

// A DWG that stores a 30 x 20 PNG preview.
std::vector<std::uint8_t> dwg_with_preview() { return dwg_fixture::dwg({{6, dwg_fixture::png(30, 20)}}); }

TEST(CadDrawingExtractorTest, RendersDxf) {
  // Without an extension the format has to be told from the bytes.
  for (std::optional<std::string_view> ext : {std::optional<std::string_view>("dxf"), std::optional<std::string_view>()}) {
    auto out = extract_cad_metadata(bytes_of(kLine), 256, ext);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(out->thumbnail);
    // 100 x 50 alone would give a height of 128. The 133 fits 104 x 54, two units more on each
    // side: 256 * 54 / 104 is 132.9.
    EXPECT_EQ(std::pair(out->thumbnail->width, out->thumbnail->height), std::pair(256u, 133u));
    const auto& m = *out->metadata;
    EXPECT_EQ(m["cad_format"], "DXF");
    EXPECT_EQ(m["cad_source"], "render");
    EXPECT_EQ(m["cad_entities"], 1);
    EXPECT_DOUBLE_EQ(m["cad_width"].get<double>(), 100);
    EXPECT_DOUBLE_EQ(m["cad_height"].get<double>(), 50);
    EXPECT_EQ(m.size(), 7u);  // format, version, entities, layers, source, width, height
  }
  // A request for 4000 is held at 2048.
  auto big = extract_cad_metadata(bytes_of(kLine), 4000, "dxf");
  ASSERT_TRUE(big && big->thumbnail);
  EXPECT_EQ(big->thumbnail->width, 2048u);
}

TEST(CadDrawingExtractorTest, EmptyDrawingAndDwg) {
  auto empty = extract_cad_metadata(bytes_of(kEmpty), 256, "dxf");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->thumbnail);
  EXPECT_FALSE(empty->metadata->contains("cad_width"));

  auto dwg = extract_cad_metadata(bytes_of("AC1032 binary"), 256, std::nullopt);
  ASSERT_FALSE(dwg);
  EXPECT_EQ(dwg.error().text(), "extraction failed: could not read the drawing: DWG drawings cannot be read in this build");
  for (std::optional<std::string_view> ext : {std::optional<std::string_view>("DWG"), std::optional<std::string_view>()}) {
    auto with_preview = extract_cad_metadata(dwg_with_preview(), 256, ext);
    ASSERT_TRUE(with_preview) << with_preview.error().text();
    // Comparing the whole object also proves that no entity count or drawing size is reported for
    // a stored preview.
    EXPECT_EQ(*with_preview->metadata, (nlohmann::json{{"cad_format", "DWG"}, {"cad_source", "autocad-preview"}}));
    ASSERT_TRUE(with_preview->thumbnail);
    EXPECT_EQ(std::pair(with_preview->thumbnail->width, with_preview->thumbnail->height), std::pair(30u, 20u));
  }
  // A DXF never uses a preview, even from bytes that carry one.
  auto as_dxf = extract_cad_metadata(dwg_with_preview(), 256, "dxf");
  ASSERT_FALSE(as_dxf);
  EXPECT_TRUE(as_dxf.error().text().starts_with("extraction failed: could not read the drawing")) << as_dxf.error().text();
  // The lookup must accept the extension in upper case.
  EXPECT_NE(std::dynamic_pointer_cast<const CadDrawingExtractor>(build_file_kind_tables({}).preview_extractor_for("DXF")),
            nullptr);
}

TEST(CadDrawingExtractorTest, RegisteredForDwgAndDxf) {
  // Vector equality makes the order part of the check.
  EXPECT_EQ(cad_extractor_extensions(), (std::vector<std::string>{"dwg", "dxf"}));
  EXPECT_EQ(CadDrawingExtractor().extensions(), cad_extractor_extensions());
  const auto tables = build_file_kind_tables({});
  for (const auto& ext : cad_extractor_extensions())
    EXPECT_NE(std::dynamic_pointer_cast<const CadDrawingExtractor>(tables.preview_extractor_for(ext)), nullptr) << ext;
}

// A stored preview is straight colour already: its half-transparent pixels
// keep their colour in the thumbnail.
TEST(CadDrawingExtractorTest, PreviewGoesThroughTheThumbnailEncoder) {
  // Two RGBA pixels, the first at alpha 128. If the encoder took them for premultiplied colour,
  // the 64 would come back as about 128.
  const std::vector<std::uint8_t> pixels{64, 32, 0, 128, 10, 20, 30, 255};
  auto out = extract_cad_metadata(dwg_fixture::dwg({{6, dwg_fixture::png_of(2, 1, 4, pixels)}}), 256, "dwg");
  ASSERT_TRUE(out && out->thumbnail) << (out ? "" : out.error().text());
  auto back = decode_rendered_picture(out->thumbnail->bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, pixels);
}

TEST(CadDrawingExtractorTest, ThumbnailSizes) {
  const struct {
    double w, h;
    // A 0 x 0 extent gives a square. A 1 x 1e9 extent would round to a width of 0 and is held at
    // 1, and a requested size of 0 still gives 1 x 1.
    std::uint32_t size, width, height;
  } cases[] = {{104, 54, 256, 256, 133}, {0, 0, 100, 100, 100}, {1, 1e9, 64, 1, 64}, {10, 10, 0, 1, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(cad_thumbnail_size(c.w, c.h, c.size), std::pair(c.width, c.height)) << c.w << "x" << c.h;
}

}  // namespace
}  // namespace tw2::file_metadata
