/*
 * Builds small OLE compound files in memory and checks which embedded picture
 * CompoundDocumentExtractor turns into a thumbnail. The helpers nest: a bitmap or PNG is wrapped
 * by summary() into a property-set stream, and ole_file() stores the named streams in a container
 * whose bytes go to extract(). The pictures differ in size, so the thumbnail's width tells which
 * source was used. The failing cases change one input at a time and compare the error text.
 */
#include "tw2/file_metadata/extractors/compound_document.hpp"

#include <gsf/gsf.h>
#include <gtest/gtest.h>

#include <cstring>

#include <stb/stb_image_write.h>

namespace tw2::file_metadata {
namespace {

// stb calls this with successive pieces of the encoded file, so it has to append to the vector
// behind ctx and not overwrite it.
void gather_png(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(ctx);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

std::vector<std::uint8_t> png_of(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3, 0x55), out;
  stbi_write_png_to_func(gather_png, &out, w, h, 3, px.data(), w * 3);
  return out;
}

// Rows are padded to a multiple of four bytes: for w = 10, (30 + 3) / 4 * 4 = 32, so a 10 by 6
// bitmap takes 40 + 32 * 6 = 232 bytes.
std::vector<std::uint8_t> dib_of(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t row = (w * 3 + 3) / 4 * 4;
  std::vector<std::uint8_t> d(40 + row * h, 0x66);
  auto put = [&](std::size_t at, std::uint32_t v, int n) { for (int k = 0; k < n; ++k) d[at + k] = static_cast<std::uint8_t>(v >> (8 * k)); };
  // The buffer starts out filled with 0x66, so the compression field at 16 and the colours-used
  // field at 32 need explicit zeros. The remaining header fields keep the filler.
  put(0, 40, 4), put(4, w, 4), put(8, h, 4), put(12, 1, 2), put(14, 24, 2), put(16, 0, 4), put(32, 0, 4);
  return d;
}

// A property-set stream with one section holding the thumbnail property.
std::vector<std::uint8_t> summary(std::uint32_t type, std::int32_t format, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> s(48, 0);
  // Writes little-endian and grows the stream when the field lies past its end, so the fields
  // after byte 48 can be added in order without sizing the buffer first.
  auto put = [&](std::size_t at, std::uint32_t v) {
    if (s.size() < at + 4) s.resize(at + 4);
    for (int k = 0; k < 4; ++k) s[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  s[0] = 0xFE, s[1] = 0xFF;
  put(24, 1);
  put(44, 48);
  put(52, 1);       // one property
  put(56, 17);      // id
  put(60, 16);      // value offset from the section
  put(64, type);
  put(68, static_cast<std::uint32_t>(4 + data.size()));
  put(72, static_cast<std::uint32_t>(format));
  // The picture data must land at byte 76, directly after the format field; put(72) has just grown
  // the stream to exactly that length.
  s.insert(s.end(), data.begin(), data.end());
  // The section's size sits at its start but counts the data too, so it is written last.
  put(48, static_cast<std::uint32_t>(s.size() - 48));
  return s;
}

std::vector<std::uint8_t> ole_file(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& streams) {
  gsf_init();
  GsfOutput* memory = gsf_output_memory_new();
  GsfOutfile* ole = gsf_outfile_msole_new(memory);
  for (const auto& [name, data] : streams) {
    GsfOutput* child = gsf_outfile_new_child(ole, name.c_str(), FALSE);
    gsf_output_write(child, data.size(), data.data());
    gsf_output_close(child);
    g_object_unref(child);
  }
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  // The pointer belongs to the memory output. This function's own reference keeps it alive after
  // the container is released, and the bytes are copied out before that reference goes.
  const auto* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory));
  std::vector<std::uint8_t> out(bytes, bytes + gsf_output_size(memory));
  g_object_unref(memory);
  return out;
}

TEST(CompoundDocument, ThumbnailStreamFirstThenSummaryInformation) {
  CompoundDocumentExtractor extractor;
  // Both sources are present here, 24 and 4 pixels wide, so a width of 24 proves that the
  // Thumbnail stream wins. The hex escape in the other name ends at 05 because S is not a hex
  // digit.
  auto stream = extractor.extract(ole_file({{"Thumbnail", png_of(24, 12)}, {"\x05SummaryInformation", summary(71, 8, dib_of(4, 4))}}),
                                  256, "max", std::nullopt);
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ(stream->thumbnail->width, 24u);
  EXPECT_FALSE(stream->metadata);
  auto property = extractor.extract(ole_file({{"\x05SummaryInformation", summary(71, 8, dib_of(10, 6))}}), 256, "max", std::nullopt);
  ASSERT_TRUE(property) << property.error().text();
  EXPECT_EQ(property->thumbnail->width, 10u);
  EXPECT_EQ(property->thumbnail->height, 6u);
  // Covers two variations at once: the stream name lacks its leading 05 byte, and the format is
  // -1, in which case the first four data bytes hold the real format, 8, and the bitmap follows
  // them.
  auto plain = extractor.extract(ole_file({{"SummaryInformation", summary(71, -1, [] {
                                              std::vector<std::uint8_t> d = {8, 0, 0, 0};
                                              auto dib = dib_of(3, 3);
                                              d.insert(d.end(), dib.begin(), dib.end());
                                              return d;
                                            }())}}),
                                 256, "max", std::nullopt);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->thumbnail->width, 3u);
}

TEST(CompoundDocument, FailuresReachTheCaller) {
  CompoundDocumentExtractor extractor;
  // The bitmap is the one that works with type 71, so only the type, 64, can be the reason for the
  // refusal.
  auto date = extractor.extract(ole_file({{"\x05SummaryInformation", summary(64, 8, dib_of(4, 4))}}), 256, "max", std::nullopt);
  ASSERT_FALSE(date);
  EXPECT_EQ(date.error().text(), "extraction failed: no thumbnail in OLE file");
  auto metafile = extractor.extract(ole_file({{"\x05SummaryInformation", summary(71, 3, std::vector<std::uint8_t>(40, 1))}}), 256,
                                    "max", std::nullopt);
  ASSERT_FALSE(metafile);
  EXPECT_EQ(metafile.error().text(), "extraction failed: no thumbnail in OLE file");
  auto not_ole = extractor.extract(std::vector<std::uint8_t>(600, 3), 256, "max", std::nullopt);
  ASSERT_FALSE(not_ole);
  // Only the prefix is compared, since the rest of the text describes the particular container
  // error.
  EXPECT_TRUE(not_ole.error().text().starts_with("extraction failed: OLE error: ")) << not_ole.error().text();
  // One byte less than the 48 that summary() puts before its section.
  EXPECT_FALSE(summary_thumbnail(std::vector<std::uint8_t>(47, 0)));
}

}  // namespace
}  // namespace tw2::file_metadata
