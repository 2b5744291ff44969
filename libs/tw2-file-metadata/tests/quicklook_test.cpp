/*
 * Checks the thumbnail path for fonts, office documents and files that yield no picture, both
 * through QuickLookExtractor and by calling render_quicklook_image directly. Results are
 * expected-like values, so a test asserts success before it reads the picture, and checks the
 * error where failure is wanted. Cases that need a file of their own build it in a TempDir, while
 * the font cases read the installed DejaVu faces and stop at once if these are absent. Extractor
 * calls pass either a path with empty content or content without a path.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tw2/file_metadata/extractors/quicklook.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::file_metadata {
namespace {

namespace fs = std::filesystem;

// Installed by the bootstrap (fonts-dejavu).
const fs::path kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

TEST(QuickLook, PremultipliedPixelsBecomeStraight) {
  // Three RGBA pixels, one for each case of alpha. At alpha 128 the colours are scaled by 255/128
  // and rounded: 64 gives 127.5, so 128, and 32 gives 63.75, so 64. At alpha 0 there is nothing to
  // divide by and the colours stay as they are; at 255 they are already straight.
  std::vector<std::uint8_t> px{64, 32, 0, 128, 10, 20, 30, 0, 200, 100, 50, 255};
  unpremultiply_rgba(px);
  EXPECT_EQ(px, (std::vector<std::uint8_t>{128, 64, 0, 128, 10, 20, 30, 0, 200, 100, 50, 255}));
}

TEST(QuickLook, AFontIsDrawnAsASample) {
  ASSERT_TRUE(fs::exists(kFont)) << "fonts-dejavu is missing";
  QuickLookExtractor extractor;
  // The upper-case extension must select the font path just as "ttf" would.
  auto out = extractor.extract({}, 64, "TTF", kFont.string());
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->thumbnail);
  EXPECT_EQ(out->thumbnail->width, 64u);
  EXPECT_FALSE(out->metadata);
  auto picture = decode_rendered_picture(out->thumbnail->bytes);
  ASSERT_TRUE(picture);
  // A nonzero byte in any channel is enough, so this rules out a wholly blank, transparent picture
  // but does not judge the shape of the glyphs.
  EXPECT_TRUE(std::any_of(picture->pixels.begin(), picture->pixels.end(), [](std::uint8_t v) { return v != 0; }));
}

TEST(QuickLook, EachFontIsDrawnWithItsOwnGlyphs) {
  const fs::path bold = kFont.parent_path() / "DejaVuSans-Bold.ttf";
  ASSERT_TRUE(fs::exists(kFont) && fs::exists(bold)) << "fonts-dejavu is missing";
  // Alternating faces: a font drawn after another must not reuse the glyphs
  // cached for the one before it.
  std::vector<std::vector<std::uint8_t>> drawn;
  for (const fs::path& font : {kFont, bold, kFont, bold}) {
    auto image = render_quicklook_image(font, 64);
    ASSERT_TRUE(image) << image.error().text();
    drawn.push_back(std::move(image->pixels));
  }
  // The two faces must differ, or the equalities below would hold even if one face's glyphs were
  // reused for the other.
  EXPECT_NE(drawn[0], drawn[1]);
  EXPECT_EQ(drawn[0], drawn[2]);
  EXPECT_EQ(drawn[1], drawn[3]);
}

// A font tool saving in place cuts the file short and writes it again. A
// font read through a map of the file would fault on the pages cut away
// while its glyphs are drawn, and the fault ends the whole program; each
// drawing must instead give a picture or an error.
TEST(QuickLook, AFontCutShortWhileItIsDrawnEndsNoProcess) {
  ASSERT_TRUE(fs::exists(kFont)) << "fonts-dejavu is missing";
  tw2::testing::TempDir dir;
  const fs::path font = dir.path() / "saved.ttf";
  std::string bytes;
  {
    std::ifstream in(kFont, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(bytes.empty());
  // The temporary stream is flushed and closed at the end of this statement, so the copy is
  // complete before the child process starts.
  std::ofstream(font, std::ios::binary) << bytes;
  // The drawing runs in a child process, so a fatal signal there fails this test instead of ending
  // the test program. The exit code tells the failures apart: 3 for open, 4 for truncation, 5 for
  // a short write, 6 if the final drawing fails.
  EXPECT_EXIT(
      {
        std::atomic<bool> done{false};
        std::thread saver([&] {
          const int fd = ::open(font.c_str(), O_WRONLY);
          if (fd < 0) std::_Exit(3);
          // The flag is read only between rounds, so the thread never stops between cutting and
          // rewriting. After the join the file is whole, which the last drawing relies on.
          while (!done.load()) {
            if (::ftruncate(fd, 0) != 0) std::_Exit(4);
            if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) std::_Exit(5);
          }
          ::close(fd);
        });
        for (int i = 0; i < 400; ++i) (void)render_quicklook_image(font, 64);
        done = true;
        saver.join();
        // Saved whole again, the font is drawn.
        std::_Exit(render_quicklook_image(font, 64) ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(QuickLook, AnOfficeDocumentGivesTheThumbnailItCarries) {
  tw2::testing::TempDir dir;
  RgbaPicture p;
  p.width = 200, p.height = 100;
  p.pixels.assign(200 * 100 * 4, 255);
  auto encoded = encode_thumbnail_webp(p, 200);
  ASSERT_TRUE(encoded);
  const fs::path docx = dir.path() / "report.docx";
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, docx.c_str()), ARCHIVE_OK);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "docProps/thumbnail.webp");
  // The entry's size and type are set before its header is written, since the header is built from
  // them.
  archive_entry_set_size(e, static_cast<la_int64_t>(encoded->bytes.size()));
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_write_header(a, e);
  archive_write_data(a, encoded->bytes.data(), encoded->bytes.size());
  archive_entry_free(e);
  // Closing writes the zip's central directory, so it must come before the extractor opens the
  // document.
  archive_write_close(a);
  archive_write_free(a);
  QuickLookExtractor extractor;
  auto out = extractor.extract({}, 64, "docx", docx.string());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->thumbnail->width, 64u);
  // The 200 by 100 picture keeps its proportions: a width of 64 gives 100 * 64 / 200 = 32.
  EXPECT_EQ(out->thumbnail->height, 32u);
}

TEST(QuickLook, KindsWithoutAPictureAreUnavailable) {
  QuickLookExtractor extractor;
  const std::string bytes = "not a shortcut";
  const std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(extractor.extract(content, 64, "lnk", std::nullopt).error(), ExtractError::unsupported());
  EXPECT_EQ(extractor.extract(content, 64, "HEIC", std::nullopt).error(), ExtractError::unsupported());
  EXPECT_EQ(extractor.extract(content, 64, std::nullopt, std::nullopt).error(), ExtractError::unsupported());
}

TEST(QuickLook, AMissingFileOrAFolderHasNoThumbnailButAnEmptyPathIsInvalid) {
  tw2::testing::TempDir dir;
  for (const fs::path& path : {fs::path("/nonexistent/x.heic"), fs::path("/no/such/file.ttf"), dir.path()}) {
    auto image = render_quicklook_image(path, 64);
    ASSERT_FALSE(image) << path;
    // Only the kind is compared here, leaving the message free to differ between a missing file
    // and a folder.
    EXPECT_EQ(image.error().kind, ExtractErrorKind::unsupported) << path;
  }
  EXPECT_EQ(render_quicklook_image(fs::path(), 64).error(), ExtractError::failed("quicklook: invalid path"));
  // Not taken for the working folder.
  EXPECT_EQ(QuickLookExtractor().extract({}, 64, "ttf", "").error(), ExtractError::failed("quicklook: invalid path"));
}

}  // namespace
}  // namespace tw2::file_metadata
