/*
 * Checks the extractors that lift a ready-made preview out of design files: a PNG found by
 * scanning raw bytes, a CorelDRAW picture in a ZIP or RIFF file, a fixed entry in a Sketch archive
 * and a thumbnail entry in a FreeCAD archive. The inputs are made in memory by picture(), zip()
 * and a local RIFF builder. Each picture has its own size, so the thumbnail's width shows which
 * one was chosen. Where an error text ends in details from a decoder or container library, only
 * its beginning is compared.
 */
#include "tw2/file_metadata/extractors/embedded_preview.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstring>

#include <stb/stb_image_write.h>

namespace tw2::file_metadata {
namespace {

void keep(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(ctx);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

// A kind other than png or bmp yields an empty vector.
std::vector<std::uint8_t> picture(const char* kind, int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3, 0x30), out;
  if (!std::strcmp(kind, "png")) stbi_write_png_to_func(keep, &out, w, h, 3, px.data(), w * 3);
  if (!std::strcmp(kind, "bmp")) stbi_write_bmp_to_func(keep, &out, w, h, 3, px.data());
  return out;
}

std::vector<std::uint8_t> zip(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& entries) {
  // libarchive writes straight into this buffer and does not grow it, so a test archive has to fit
  // in 1 MiB.
  std::vector<std::uint8_t> out(1 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the ZIP's central directory, so the number of bytes used is final only after
  // this; trimming the buffer earlier would cut the archive short.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

void append_bytes(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& more) { to.insert(to.end(), more.begin(), more.end()); }

TEST(EmbeddedPreview, LastWholePngWins) {
  EmbeddedPreviewExtractor extractor;
  // Filler, a 10-pixel PNG, more filler, a 30-pixel PNG and then a signature with no end. The last
  // complete picture must win, neither the first one nor the last signature.
  std::vector<std::uint8_t> file(100, 1);
  append_bytes(file, picture("png", 10, 10));
  append_bytes(file, std::vector<std::uint8_t>(50, 2));
  append_bytes(file, picture("png", 30, 15));
  const std::uint8_t broken[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0};  // no IEND after it
  file.insert(file.end(), std::begin(broken), std::end(broken));
  auto out = extractor.extract(file, 256, "AFDESIGN", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->thumbnail->width, 30u);
  EXPECT_FALSE(out->metadata);
  // A hostile tail of unterminated signatures must not make the scan quadratic
  // (8 MiB of them took hours so); the complete image before them still wins.
  std::vector<std::uint8_t> flooded = picture("png", 10, 10);
  while (flooded.size() < (8u << 20)) flooded.insert(flooded.end(), std::begin(broken), std::begin(broken) + 8);
  auto early = extractor.extract(flooded, 256, "xd", std::nullopt);
  ASSERT_TRUE(early) << early.error().text();
  EXPECT_EQ(early->thumbnail->width, 10u);
  auto none = extractor.extract(std::vector<std::uint8_t>(20, 0), 256, "fig", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "unsupported format");
}

TEST(EmbeddedPreview, CorelDrawZipAndRiff) {
  EmbeddedPreviewExtractor extractor;
  // The PNG comes first in the archive, so a width of 20 shows that the bitmap is preferred
  // whatever the order.
  auto both = zip({{"metadata/thumbnails/thumbnail.png", picture("png", 8, 8)},
                   {"metadata/thumbnails/thumbnail.bmp", picture("bmp", 20, 10)}});
  auto out = extractor.extract(both, 256, "cdr", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->thumbnail->width, 20u);

  // Builds a RIFF file with one DISP chunk, wrapped in as many LIST chunks as depth says; format
  // is the number stored in front of the picture.
  auto riff = [](int depth, std::uint32_t format) {
    const auto bmp = picture("bmp", 12, 6);
    std::vector<std::uint8_t> chunk = {'D', 'I', 'S', 'P', 0, 0, 0, 0};
    // The chunk holds the four-byte format and the bitmap without its 14-byte file header. For 12
    // by 6 pixels the BMP is 54 + 36 * 6 = 270 bytes, so the length is 4 + 256 = 260.
    const std::uint32_t length = static_cast<std::uint32_t>(4 + bmp.size() - 14);
    std::memcpy(chunk.data() + 4, &length, 4);
    for (int k = 0; k < 4; ++k) chunk.push_back(static_cast<std::uint8_t>(format >> (8 * k)));
    chunk.insert(chunk.end(), bmp.begin() + 14, bmp.end());
    for (int d = 0; d < depth; ++d) {
      std::vector<std::uint8_t> list = {'L', 'I', 'S', 'T', 0, 0, 0, 0, 'd', 'o', 'c', ' '};
      // A LIST's length includes its four-byte type but not the eight bytes of tag and length. The
      // first wrap covers a 268-byte chunk, so it stores 272.
      const std::uint32_t n = static_cast<std::uint32_t>(4 + chunk.size());
      std::memcpy(list.data() + 4, &n, 4);
      list.insert(list.end(), chunk.begin(), chunk.end());
      chunk = list;
    }
    // The overall length stays 0, so the nested case also shows that the extractor does not depend
    // on it.
    std::vector<std::uint8_t> file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'C', 'D', 'R', 'A'};
    file.insert(file.end(), chunk.begin(), chunk.end());
    return file;
  };
  auto nested = extractor.extract(riff(1, 8), 256, "cdr", std::nullopt);
  ASSERT_TRUE(nested) << nested.error().text();
  EXPECT_EQ(nested->thumbnail->width, 12u);
  // Nine nested lists go deeper than the search does, format 3 is not accepted as a bitmap, and
  // the last input is neither ZIP nor RIFF. All three end in the same message.
  for (const auto& bad : {riff(9, 8), riff(0, 3), std::vector<std::uint8_t>(40, 7)}) {
    auto r = extractor.extract(bad, 256, "cdr", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "extraction failed: no thumbnail in CDR");
  }
}

TEST(EmbeddedPreview, SketchPreviewEntry) {
  EmbeddedPreviewExtractor extractor;
  auto out = extractor.extract(zip({{"previews/preview.png", picture("png", 40, 20)}}), 256, "sketch", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->thumbnail->width, 40u);
  auto damaged_before = zip({{"a.txt", {1, 2, 3}}, {"previews/preview.png", picture("png", 40, 20)}});
  // This breaks the signature of the first entry, in front of the preview.
  damaged_before[0] = 'X';  // the preview is never reached
  auto cut_inside = zip({{"a.txt", {1, 2, 3}}, {"previews/preview.png", picture("png", 40, 20)}});
  // Here the preview's entry is found but its data stops early, which is reported as a read error
  // and not as a missing preview.
  cut_inside.resize(cut_inside.size() / 2);
  const std::pair<std::vector<std::uint8_t>, std::string> failures[] = {
      {zip({{"other.png", picture("png", 4, 4)}}), "extraction failed: preview not found: "},
      {damaged_before, "extraction failed: preview not found: "},
      {cut_inside, "io error: "},
      {zip({{"previews/preview.png", {1, 2, 3}}}), "extraction failed: image decode: "},
      {std::vector<std::uint8_t>(100, 0), "extraction failed: ZIP error: "},
  };
  for (const auto& [bytes, message] : failures) {
    auto r = extractor.extract(bytes, 256, "sketch", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(message)) << r.error().text();
  }
}

TEST(FreecadPreview, ThumbnailEntryOrTheReason) {
  FreecadExtractor extractor;
  // Neither the folder nor the file name is in the usual case, so the entry must be matched
  // without regard to case. The extension is mixed too.
  auto cased = extractor.extract(zip({{"Document.xml", {'<', '/', '>'}}, {"THUMBNAILS/thumbnail.PNG", picture("png", 16, 8)}}), 256,
                                 "FCStd", std::nullopt);
  ASSERT_TRUE(cased) << cased.error().text();
  EXPECT_EQ(cased->thumbnail->width, 16u);
  // The chosen entry is the second in the archive, so position does not decide. Neither entry has
  // the standard name Thumbnail.png.
  auto smallest = extractor.extract(zip({{"thumbnails/b.png", picture("png", 9, 9)}, {"thumbnails/a.png", picture("png", 5, 5)}}),
                                    256, "fcstd", std::nullopt);
  ASSERT_TRUE(smallest);
  EXPECT_EQ(smallest->thumbnail->width, 5u);
  // The three reasons are kept apart: no thumbnail entry, an entry that does not decode, and a
  // container that cannot be read.
  const std::pair<std::vector<std::uint8_t>, std::string> failures[] = {
      {zip({{"Document.xml", {'<', '/', '>'}}}),
       "extraction failed: no FreeCAD thumbnail: it carries no thumbnails/Thumbnail.png, so it was saved with FreeCAD's "
       "\"Save thumbnail into project file\" turned off"},
      {zip({{"thumbnails/Thumbnail.png", {1, 2, 3}}}), "extraction failed: no FreeCAD thumbnail: its embedded thumbnail could not be decoded: "},
      {std::vector<std::uint8_t>(64, 0), "extraction failed: no FreeCAD thumbnail: its container could not be read: "},
  };
  for (const auto& [bytes, message] : failures) {
    auto out = extractor.extract(bytes, 256, "fcstd", std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().text().starts_with(message)) << out.error().text();
  }
}

}  // namespace
}  // namespace tw2::file_metadata
