/*
 * Checks how CommonImageExtractor and decode_image turn the common picture formats into scaled
 * RGBA pictures, and how they refuse damaged, oversized or wrongly named files. Most inputs are
 * encoded on the spot from a picture that is red on the left and blue on the right, so a mirror, a
 * turn or a swapped channel shows as a wrong colour at a sampled pixel. Extractor results are WebP
 * and are unpacked again before sampling, while decode_image results are sampled directly. The
 * failure tests damage or rename files that would otherwise decode.
 */
#include "tw2/file_metadata/extractors/common_image.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include <stb/stb_image_write.h>

namespace tw2::file_metadata {
namespace {

// A picture whose left half is red and right half blue, so turns can be seen.
std::vector<std::uint8_t> halves(int w, int h, int channels = 3) {
  // The buffer starts at zero, so green stays 0 throughout. With an odd width the middle column is
  // blue, since w / 2 rounds down.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = &px[(static_cast<std::size_t>(y) * w + x) * channels];
      p[0] = x < w / 2 ? 255 : 0;
      p[2] = x < w / 2 ? 0 : 255;
      if (channels == 4) p[3] = 255;
    }
  return px;
}

// The stb writers may call this many times for one picture, so it has to append to the vector
// behind ctx rather than replace it.
void append(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(ctx);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

// A kind other than these four matches no branch and gives an empty vector. The PNG writer also
// wants the row stride, which is w * 3 because the rows are packed.
std::vector<std::uint8_t> encode(const char* kind, int w, int h) {
  const auto px = halves(w, h);
  std::vector<std::uint8_t> out;
  if (!std::strcmp(kind, "png")) stbi_write_png_to_func(append, &out, w, h, 3, px.data(), w * 3);
  if (!std::strcmp(kind, "jpg")) stbi_write_jpg_to_func(append, &out, w, h, 3, px.data(), 95);
  if (!std::strcmp(kind, "bmp")) stbi_write_bmp_to_func(append, &out, w, h, 3, px.data());
  if (!std::strcmp(kind, "tga")) stbi_write_tga_to_func(append, &out, w, h, 3, px.data());
  return out;
}

// Inserts an EXIF block with the orientation tag right after the JPEG's SOI.
std::vector<std::uint8_t> with_orientation(std::vector<std::uint8_t> jpeg, std::uint16_t orientation) {
  // The entry is tag 0x0112, type 3 (a 16-bit number), count 1, with the value held in the entry
  // itself. The final four zeros say that no further directory follows.
  const std::uint8_t tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0,  // header, IFD at 8
                               1, 0,                          // one entry
                               0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(orientation), 0, 0, 0,
                               0, 0, 0, 0};
  std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), std::begin(tiff), std::end(tiff));
  // The segment length counts its own two bytes but not the FF E1 marker: 10 + 26 bytes make 36,
  // so 34 is stored. JPEG lengths are big-endian, although the TIFF data inside is little-endian
  // here.
  const std::size_t length = app1.size() - 2;
  app1[2] = static_cast<std::uint8_t>(length >> 8);
  app1[3] = static_cast<std::uint8_t>(length);
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  return jpeg;
}

std::vector<std::uint8_t> tiff_file(int w, int h, std::uint16_t orientation = ORIENTATION_TOPLEFT) {
  char name[] = "/tmp/tw2-tiff-XXXXXX";
  const int fd = mkstemp(name);
  // mkstemp has created the file and filled in a unique name. The descriptor is not needed,
  // because libtiff opens the file by name.
  close(fd);
  TIFF* t = TIFFOpen(name, "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // The tag is only a label: the rows below are written in the same order whatever its value, so
  // turning them is left to the reader.
  TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  const auto px = halves(w, h);
  for (int y = 0; y < h; ++y) TIFFWriteScanline(t, const_cast<std::uint8_t*>(&px[static_cast<std::size_t>(y) * w * 3]), y, 0);
  // Closing writes the directory and flushes the file, so this must happen before the bytes are
  // read back.
  TIFFClose(t);
  FILE* f = std::fopen(name, "rb");
  std::vector<std::uint8_t> bytes;
  int c;
  while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<std::uint8_t>(c));
  std::fclose(f);
  std::remove(name);
  return bytes;
}

// An icon with one 32-bit DIB entry.
std::vector<std::uint8_t> ico_file(std::uint32_t w, std::uint32_t h) {
  // A 40-byte header, four bytes per pixel, then a one-bit mask whose rows are padded to 32 bits.
  // For 32 x 32 that is 40 + 4096 + 128 = 4264 bytes.
  std::vector<std::uint8_t> dib(40 + w * h * 4 + ((w + 31) / 32) * 4 * h, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) { for (int k = 0; k < 4; ++k) dib[at + k] = static_cast<std::uint8_t>(v >> (8 * k)); };
  put32(0, 40);
  put32(4, w);
  // The height in an icon's DIB covers the colour rows and the mask rows together, hence twice h.
  put32(8, h * 2);
  dib[12] = 1;
  dib[14] = 32;
  // Pixels are stored as blue, green, red, alpha, so offset 1 is green and offset 3 alpha.
  for (std::uint32_t i = 0; i < w * h; ++i) dib[40 + i * 4 + 1] = 200, dib[40 + i * 4 + 3] = 255;  // green
  // Width and height take one byte each here, so this helper suits icons below 256 pixels.
  std::vector<std::uint8_t> ico = {0, 0, 1, 0, 1, 0, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(h), 0, 0, 1, 0, 32, 0};
  // The picture data starts after the 6-byte file header and one 16-byte entry, at 22.
  const std::uint32_t size = static_cast<std::uint32_t>(dib.size()), offset = 22;
  for (int k = 0; k < 4; ++k) ico.push_back(static_cast<std::uint8_t>(size >> (8 * k)));
  for (int k = 0; k < 4; ++k) ico.push_back(static_cast<std::uint8_t>(offset >> (8 * k)));
  ico.insert(ico.end(), dib.begin(), dib.end());
  return ico;
}

// A 16 x 8 four-channel JPEG of one stored value, kept as `stored` (CMYK or
// YCCK), with or without the Adobe marker.
std::vector<std::uint8_t> four_channel_jpeg(std::array<std::uint8_t, 4> value, J_COLOR_SPACE stored, bool adobe) {
  jpeg_compress_struct c{};
  jpeg_error_mgr errors;
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = 16;
  c.image_height = 8;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  // The defaults depend on in_color_space, so that is set first.
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, stored);
  // jpeg_set_colorspace sets this flag itself, so the caller's choice has to be assigned after it.
  c.write_Adobe_marker = adobe;
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row;
  for (int x = 0; x < 16; ++x) row.insert(row.end(), value.begin(), value.end());
  // All eight rows send the same buffer; jpeg_write_scanlines advances next_scanline, which ends
  // the loop.
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // The final buffer and size are known only after jpeg_finish_compress. The library allocated the
  // memory but does not release it when destroyed, so it is copied and then freed here.
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// Holds a decoded thumbnail, four bytes per pixel without row padding. The rgba vector stays empty
// when decoding fails, so tests check that before they index into it.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
Picture decode_webp(const EncodedPicture& p) {
  Picture out;
  auto* data = WebPDecodeRGBA(p.bytes.data(), p.bytes.size(), &out.width, &out.height);
  if (data) out.rgba.assign(data, data + static_cast<std::size_t>(out.width) * out.height * 4);
  WebPFree(data);
  return out;
}

TEST(CommonImage, EachKindGivesAScaledPicture) {
  struct Case {
    const char* extension;
    std::vector<std::uint8_t> bytes;
    int width, height;
  };
  // The longer edge is brought down to 256: 400 x 200 gives 256 x 128, and 300 x 600 gives 128 x
  // 256. Smaller pictures keep their size, and "JPEG" shows that the case of the extension does
  // not matter.
  const Case cases[] = {
      {"png", encode("png", 400, 200), 256, 128}, {"JPEG", encode("jpg", 400, 200), 256, 128},
      {"bmp", encode("bmp", 100, 50), 100, 50},   {"tga", encode("tga", 64, 32), 64, 32},
      {"tif", tiff_file(300, 600), 128, 256},     {"ico", ico_file(32, 32), 32, 32},
  };
  CommonImageExtractor extractor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    auto out = extractor.extract(c.bytes, 256, c.extension, std::nullopt);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(out->thumbnail);
    EXPECT_FALSE(out->metadata);
    EXPECT_EQ(out->thumbnail->format, "webp");
    EXPECT_EQ(out->thumbnail->width, static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(out->thumbnail->height, static_cast<std::uint32_t>(c.height));
    const auto pic = decode_webp(*out->thumbnail);
    EXPECT_EQ(pic.width, c.width);
  }
}

// Print-ready JPEGs carry inks rather than light; each of these is red.
// Adobe-marked files store the inks inverted.
TEST(CommonImage, FourChannelJpegsComeOutInColour) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // In plain CMYK 0 means no ink, so {0, 255, 255, 0} is full magenta and yellow, which is red.
  // Inverted, the same inks are {255, 0, 0, 255}.
  const Case cases[] = {
      {"Adobe CMYK", four_channel_jpeg({255, 0, 0, 255}, JCS_CMYK, true)},
      {"Adobe YCCK", four_channel_jpeg({255, 0, 0, 255}, JCS_YCCK, true)},
      {"plain CMYK", four_channel_jpeg({0, 255, 255, 0}, JCS_CMYK, false)},
  };
  CommonImageExtractor extractor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = extractor.extract(c.bytes, 256, "jpg", std::nullopt);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->thumbnail->width, 16u);
    const auto pic = decode_webp(*out->thumbnail);
    ASSERT_FALSE(pic.rgba.empty());
    // JPEG is lossy, so the colour channels get a margin; alpha is added by the decoder and must
    // be exact.
    EXPECT_GT(pic.rgba[0], 240);
    EXPECT_LT(pic.rgba[1], 15);
    EXPECT_LT(pic.rgba[2], 15);
    EXPECT_EQ(pic.rgba[3], 255);
  }
}

TEST(CommonImage, OrientationSixStandsTheJpegUp) {
  CommonImageExtractor extractor;
  // Orientation 6 swaps the sides, so 400 x 300 becomes 300 x 400, and scaling by 256 / 400 gives
  // 192 x 256.
  auto out = extractor.extract(with_orientation(encode("jpg", 400, 300), 6), 256, "jpg", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->thumbnail->width, 192u);
  EXPECT_EQ(out->thumbnail->height, 256u);
  // Turned clockwise: the red left half is now on top.
  const auto pic = decode_webp(*out->thumbnail);
  // Column 96 is the middle of the 192. Rows 10 and 245 lie well inside the top and bottom halves,
  // away from the blurred border between the colours.
  EXPECT_GT(pic.rgba[(10 * pic.width + 96) * 4], 200);
  EXPECT_LT(pic.rgba[(245 * pic.width + 96) * 4], 60);
  EXPECT_EQ(exif_orientation(with_orientation(encode("jpg", 8, 8), 3)), 3);
  // A JPEG without an EXIF block gives no value at all, not a default of 1.
  EXPECT_FALSE(exif_orientation(encode("jpg", 8, 8)));
}

// A TIFF's orientation tag is its EXIF orientation: turned once, not also by
// the decoder. Stored left half red, right half blue, 40 x 20.
TEST(CommonImage, TiffOrientationIsAppliedOnce) {
  struct Case {
    std::uint16_t orientation;
    std::uint32_t width, height;
    bool red_top_left;
  };
  // The red half leaves the top left corner when mirrored (2), turned by half (3) or turned
  // anticlockwise (8). Flipping top to bottom (4) or turning clockwise (6) keeps it there. A
  // second application would undo 2 and 3 and show red again.
  const Case cases[] = {{1, 40, 20, true}, {2, 40, 20, false}, {3, 40, 20, false},
                        {4, 40, 20, true}, {6, 20, 40, true},  {8, 20, 40, false}};
  CommonImageExtractor extractor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    auto out = extractor.extract(tiff_file(40, 20, c.orientation), 256, "tif", std::nullopt);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->thumbnail->width, c.width);
    EXPECT_EQ(out->thumbnail->height, c.height);
    const auto pic = decode_webp(*out->thumbnail);
    ASSERT_FALSE(pic.rgba.empty());
    EXPECT_EQ(pic.rgba[(2 * pic.width + 2) * 4] > 200, c.red_top_left);
  }
}

TEST(CommonImage, TheExtensionDecidesTheDecoder) {
  CommonImageExtractor extractor;
  const auto png = encode("png", 10, 10);
  for (const char* wrong : {"jpg", "gif", "bmp", "webp", "tiff", "ico"}) {
    auto out = extractor.extract(png, 256, wrong, std::nullopt);
    ASSERT_FALSE(out) << wrong;
    EXPECT_TRUE(out.error().text().starts_with("extraction failed: image decode error: ")) << out.error().text();
  }
  // Without an extension the same bytes decode, so the refusals above come from the name alone.
  EXPECT_TRUE(extractor.extract(png, 256, std::nullopt, std::nullopt));
  // TGA has no signature, so pictures of the other kinds the decoder knows,
  // named ".tga", must be refused rather than read as what they are.
  const std::string pnm_text = "P6\n2 2\n255\n" + std::string(12, '\x40');
  const std::vector<std::uint8_t> pnm(pnm_text.begin(), pnm_text.end());
  for (const auto& [bytes, ext] : {std::pair{encode("bmp", 10, 10), "tga"}, std::pair{pnm, "TGA"}, std::pair{png, "tga"}}) {
    auto out = extractor.extract(bytes, 256, ext, std::nullopt);
    ASSERT_FALSE(out) << ext;
    EXPECT_TRUE(out.error().text().starts_with("extraction failed: image decode error: ")) << out.error().text();
  }
  // A real TGA passes under the upper-case name, so the refusals above are not caused by the
  // extension itself.
  EXPECT_TRUE(extractor.extract(encode("tga", 10, 10), 256, "TGA", std::nullopt));
}

TEST(CommonImage, DamagedAndHugeFilesFailCleanly) {
  CommonImageExtractor extractor;
  auto png = encode("png", 64, 64);
  png.resize(png.size() / 2);
  EXPECT_FALSE(extractor.extract(png, 256, "png", std::nullopt));
  // A PNG header declaring 60000 × 60000 pixels.
  std::vector<std::uint8_t> huge = encode("png", 1, 1);
  // 0xEA60 is 60000 in big-endian order. Width and height sit at bytes 16 and 20, after the 8-byte
  // signature and the length and name of the first chunk.
  const std::uint8_t big[] = {0, 0, 0xEA, 0x60};
  std::memcpy(&huge[16], big, 4);
  std::memcpy(&huge[20], big, 4);
  auto out = extractor.extract(huge, 256, "png", std::nullopt);
  ASSERT_FALSE(out);
  // This icon header announces 200 pictures and ends before the first entry.
  EXPECT_FALSE(extractor.extract(std::vector<std::uint8_t>{0, 0, 1, 0, 200, 0}, 256, "ico", std::nullopt));
  auto tiff = tiff_file(50, 50);
  // The 50 x 50 pixels take 7500 bytes and the directory is written after them, so 60 bytes leave
  // a header that points beyond the end.
  tiff.resize(60);
  EXPECT_FALSE(extractor.extract(tiff, 256, "tiff", std::nullopt));
  EXPECT_FALSE(extractor.extract({}, 256, "png", std::nullopt));

  // An image-data chunk that declares far more bytes than follow.
  auto lying_png = encode("png", 16, 16);
  const std::string idat = "IDAT";
  const auto chunk = std::search(lying_png.begin(), lying_png.end(), idat.begin(), idat.end());
  ASSERT_NE(chunk, lying_png.end());
  // A PNG chunk's length stands in the four bytes before its name. This one claims 0x50000000
  // bytes, about 1.3 billion.
  const std::uint8_t declared[] = {0x50, 0, 0, 0};
  std::memcpy(&*(chunk - 4), declared, 4);
  auto lying = extractor.extract(lying_png, 256, "png", std::nullopt);
  ASSERT_FALSE(lying);
  EXPECT_TRUE(lying.error().text().starts_with("extraction failed: image decode error: ")) << lying.error().text();

  auto cut_jpeg = encode("jpg", 64, 64);
  cut_jpeg.resize(cut_jpeg.size() * 2 / 3);
  auto cut = extractor.extract(cut_jpeg, 256, "jpg", std::nullopt);
  ASSERT_FALSE(cut);
  // libjpeg itself treats an early end as a warning and fills in the missing rows. The extractor
  // has to turn that into an error, or a half-empty picture would pass.
  EXPECT_EQ(cut.error().text(), "extraction failed: image decode error: Premature end of JPEG file");
  // The frame header's height and width set to 60000.
  auto huge_jpeg = encode("jpg", 8, 8);
  // FF C0 starts the frame header: two length bytes and one precision byte follow, so the height
  // is at i + 5 and the width at i + 7. The loop bound keeps both two-byte writes inside the
  // vector.
  for (std::size_t i = 0; i + 9 < huge_jpeg.size(); ++i)
    if (huge_jpeg[i] == 0xFF && huge_jpeg[i + 1] == 0xC0) {
      for (std::size_t at : {i + 5, i + 7}) huge_jpeg[at] = 0xEA, huge_jpeg[at + 1] = 0x60;
      break;
    }
  auto refused = extractor.extract(huge_jpeg, 256, "jpeg", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "extraction failed: image decode error: image dimensions too large");
}

TEST(CommonImage, LargeWebpIsScaledWhileItDecodes) {
  struct Case {
    int width, height;
    std::uint32_t reduce_to;
    std::uint32_t want_width, want_height;
  };
  // Long edges of 2048 and 3000 come down to 512, twice the 256 asked for, while 1024 is left
  // alone. For 1000 x 3000 the width is 1000 * 512 / 3000 = 170.7, hence 171. A reduce_to of 0
  // keeps the full size.
  for (const Case& c : {Case{2048, 1024, 256, 512, 256}, Case{1024, 1024, 256, 1024, 1024}, Case{1000, 3000, 256, 171, 512},
                        Case{2048, 1024, 0, 2048, 1024}}) {
    const auto px = halves(c.width, c.height);
    std::uint8_t* data = nullptr;
    // Lossless encoding keeps the two colours exact. The library allocates the output, so it is
    // copied into a vector and released with WebPFree.
    const std::size_t size = WebPEncodeLosslessRGB(px.data(), c.width, c.height, c.width * 3, &data);
    ASSERT_GT(size, 0u);
    const std::vector<std::uint8_t> webp(data, data + size);
    WebPFree(data);
    auto decoded = decode_image(webp, "webp", c.reduce_to);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, c.want_width) << c.width << "x" << c.height << " to " << c.reduce_to;
    EXPECT_EQ(decoded->height, c.want_height);
    // Both samples lie on the middle row, one pixel in from each side: red on the left, blue
    // (offset 2) on the right.
    EXPECT_GT(decoded->rgba[(decoded->height / 2 * decoded->width + 1) * 4], 200);
    EXPECT_GT(decoded->rgba[(decoded->height / 2 * decoded->width + decoded->width - 2) * 4 + 2], 200);
  }
}

TEST(CommonImage, JpegIsReducedWhileTwiceTheEdgeRemains) {
  struct Case {
    int width, height;
    std::uint32_t reduce_to;
    std::uint32_t want_width, want_height;
  };
  // The size is halved while the long edge stays at least twice reduce_to: 3000 goes to 1500 and
  // 750, since 375 would fall below 512, and 600 is not halved at all. The last case stops at one
  // eighth, 4096 to 512, although 256 would still be enough for 128.
  for (const Case& c : {Case{2048, 1024, 256, 512, 256}, Case{2048, 1024, 0, 2048, 1024}, Case{600, 400, 256, 600, 400},
                        Case{1100, 3000, 256, 275, 750}, Case{4096, 4096, 128, 512, 512}}) {
    auto decoded = decode_image(encode("jpg", c.width, c.height), "jpg", c.reduce_to);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, c.want_width) << c.width << "x" << c.height << " to " << c.reduce_to;
    EXPECT_EQ(decoded->height, c.want_height);
    // The buffer must match the reduced size, not the size in the file.
    EXPECT_EQ(decoded->rgba.size(), static_cast<std::size_t>(c.want_width) * c.want_height * 4);
    // Left half red, right half blue, after the reduction too.
    EXPECT_GT(decoded->rgba[(decoded->height / 2 * decoded->width + 2) * 4], 200);
    EXPECT_GT(decoded->rgba[(decoded->height / 2 * decoded->width + decoded->width - 3) * 4 + 2], 200);
  }
}

}  // namespace
}  // namespace tw2::file_metadata
