/*
 * Builds small ZBrush and Clip Studio files and checks that a preview comes out of them, or that
 * the refusal gives its reason. A ZBrush input is a zeroed header with a few fields set, followed
 * by run-length data; a Clip Studio input is an SQLite database made on disk, read back and put
 * behind a short prefix. Good input is checked through the extracted picture, bad input through
 * tables that pair bytes with an expected message. The last test changes TMPDIR for the whole
 * process and puts it back before asserting.
 */
#include "tw2/file_metadata/extractors/paint_documents.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <stb/stb_image_write.h>

#include "vossel/testing/temp_dir.hpp"

namespace tw2::file_metadata {
namespace {

// A ZBrush header area with the preview's size and layout, then `rle`.
std::vector<std::uint8_t> zbrush(float w, float h, std::uint16_t layout, const std::vector<std::uint8_t>& rle) {
  // 300 bytes reach past the largest data offset below, 252, so the later resize cuts and leaves
  // the fields written at 132, 136 and 166 in place.
  std::vector<std::uint8_t> f(300, 0);
  std::memcpy(f.data() + 132, &w, 4);
  std::memcpy(f.data() + 136, &h, 4);
  // The layout number is written low byte first; the two floats above are copied in the machine's
  // own byte order.
  f[166] = static_cast<std::uint8_t>(layout), f[167] = static_cast<std::uint8_t>(layout >> 8);
  // Where the picture data starts depends on the layout. Every number but 5 and 8 gets 252, which
  // includes the unknown layout 7 used further down.
  const std::size_t at = layout == 5 ? 232 : layout == 8 ? 248 : 252;
  f.resize(at);
  f.insert(f.end(), rle.begin(), rle.end());
  return f;
}

// 2 × 2 picture: red plane 10, green 20 (literal run), blue 30; a 0x00
// repeat consumes its byte and adds nothing.
const std::vector<std::uint8_t> kPlanes = {4, 10, 0x00, 99, 0xFC, 20, 20, 20, 20, 4, 30, 0xFF, 7};

TEST(ZbrushPreview, LayoutsAndRuns) {
  for (std::uint16_t layout : {5, 8, 9, 10}) {
    // The runs in kPlanes give 4 + 0 + 4 + 4 + 1 = 13 bytes, one more than the 2 × 2 × 3 = 12 that
    // three planes need, so a surplus byte at the end is accepted.
    auto planes = decode_zbrush_preview(zbrush(2, 2, layout, kPlanes));
    ASSERT_TRUE(planes) << planes.error();
    EXPECT_EQ(planes->width, 2u);
    EXPECT_EQ(std::vector<std::uint8_t>(planes->rgba.begin(), planes->rgba.begin() + 4), (std::vector<std::uint8_t>{10, 20, 30, 255}));
  }
  ZbrushExtractor extractor;
  auto out = extractor.extract(zbrush(2, 2, 9, kPlanes), 256, "ztl", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->thumbnail->width, 2u);
  EXPECT_FALSE(out->metadata);
}

TEST(ZbrushPreview, BadHeadersSayWhy) {
  auto short_file = zbrush(2, 2, 5, {});
  // The layout field takes bytes 166 and 167, so 167 bytes cut off its second half, while 168
  // bytes hold the whole field but end before the data at 232.
  short_file.resize(167);
  auto no_data = zbrush(2, 2, 5, {});
  no_data.resize(168);
  // Sides of 4097 are refused and 4096 is let through: the last case gets as far as the run-length
  // data and fails there, since 4096 × 1 × 3 = 12288 bytes are wanted and 13 arrive.
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {zbrush(0.5f, 2, 5, kPlanes), "implausible ZBrush preview dimension 0.5"},
      {zbrush(0, 2, 5, kPlanes), "implausible ZBrush preview dimension 0"},
      {zbrush(4097, 2, 5, kPlanes), "implausible ZBrush preview dimension 4097"},
      {zbrush(2, INFINITY, 5, kPlanes), "implausible ZBrush preview dimension inf"},
      {short_file, "ZBrush header too short"},
      {no_data, "ZBrush file ends before its preview"},
      {zbrush(2, 2, 7, kPlanes), "unknown ZBrush layout 7"},
      {zbrush(4096, 1, 5, kPlanes), "RLE: got 13 bytes, expected 12288"},
  };
  for (const auto& [bytes, message] : cases) {
    auto planes = decode_zbrush_preview(bytes);
    ASSERT_FALSE(planes) << message;
    EXPECT_EQ(planes.error(), message);
  }
}

// Callback for stb's PNG writer, which may deliver its output in several pieces, so it appends.
// `ctx` must point to a byte vector.
void gather_clip(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(ctx);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

// A Clip Studio file: some leading bytes, then an SQLite database (an empty
// `blob` stores a NULL preview; `schema`, when given, is run instead of
// making the CanvasPreview table).
std::vector<std::uint8_t> clip_file(const std::filesystem::path& dir, bool with_table, std::vector<std::uint8_t> blob,
                                    const char* schema = nullptr) {
  // The counter gives each call its own database name, so several calls can share one folder
  // without meeting the tables of an earlier call.
  static int made = 0;
  const auto db_path = dir / ("made" + std::to_string(made++) + ".db");
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  if (schema) {
    sqlite3_exec(db, schema, nullptr, nullptr, nullptr);
  } else if (with_table) {
    sqlite3_exec(db, "CREATE TABLE CanvasPreview (ImageData BLOB)", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO CanvasPreview VALUES (?1)", -1, &s, nullptr);
    if (blob.empty())
      sqlite3_bind_null(s, 1);
    else
      sqlite3_bind_blob(s, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_finalize(s);
  } else {
    sqlite3_exec(db, "CREATE TABLE Other (x)", nullptr, nullptr, nullptr);
  }
  // The database is closed before its file is read, so the bytes copied are those of a finished
  // database.
  sqlite3_close(db);
  std::ifstream in(db_path, std::ios::binary);
  // Eight bytes in front move the SQLite header away from offset 0, so the extractor has to search
  // for it.
  std::vector<std::uint8_t> out = {'C', 'S', 'F', 'C', 'H', 'U', 'N', 'K'};
  out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return out;
}

TEST(ClipStudioPreview, CanvasPreviewOrTheReason) {
  vossel::testing::TempDir dir;
  std::vector<std::uint8_t> px(12 * 6 * 3, 0x44), png;
  stbi_write_png_to_func(gather_clip, &png, 12, 6, 3, px.data(), 36);
  ClipStudioExtractor extractor;
  auto out = extractor.extract(clip_file(dir.path(), true, png), 256, "clip", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->thumbnail->width, 12u);
  std::vector<std::uint8_t> tail(30, 0);
  // Ten characters copied to offset 20 fill the 30 bytes exactly: the signature breaks off at the
  // end of the input, and a search must not compare beyond it.
  std::memcpy(tail.data() + 20, "SQLite format 3", 10);  // starts within the last 16 bytes
  // The recursive view counts up from 1 and asks for negative numbers, so it yields no row and
  // would not end by itself; the expected message shows that the query gets interrupted.
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {tail, "extraction failed: SQLite DB not found in .clip"},
      {clip_file(dir.path(), false, {}), "extraction failed: query: "},
      {clip_file(dir.path(), true, {}), "extraction failed: query: "},  // a NULL preview
      {clip_file(dir.path(), true, {1, 2, 3}), "extraction failed: image decode: "},
      {clip_file(dir.path(), false, {},
                 "CREATE VIEW CanvasPreview AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                 "SELECT i AS ImageData FROM n WHERE i < 0"),
       "extraction failed: query: interrupted"},
      // 64 MB computed from a file of a few kilobytes.
      {clip_file(dir.path(), false, {}, "CREATE VIEW CanvasPreview AS SELECT zeroblob(64000000) AS ImageData"),
       "extraction failed: query: string or blob too big"},
  };
  // Messages are compared by their beginning, because the rest comes from SQLite or the picture
  // decoder.
  for (const auto& [bytes, message] : cases) {
    auto r = extractor.extract(bytes, 256, "clip", std::nullopt);
    ASSERT_FALSE(r) << message;
    EXPECT_TRUE(r.error().text().starts_with(message)) << r.error().text();
  }
}

TEST(ClipStudioPreview, MissingTempFolderIsReported) {
  vossel::testing::TempDir dir;
  const auto bytes = clip_file(dir.path(), true, {1, 2, 3});
  const char* old_tmpdir = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned; afterwards `old_tmpdir`
  // only tells whether the variable was set.
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", (dir.path() / "absent").c_str(), 1);
  std::optional<ExtractResult> r;
  EXPECT_NO_THROW(r = ClipStudioExtractor{}.extract(bytes, 256, "clip", std::nullopt));
  // Restored ahead of the ASSERT lines, which would leave the test on failure with TMPDIR still
  // pointing at the missing folder.
  old_tmpdir ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().text().starts_with("extraction failed: tempdir: ")) << r->error().text();
}

}  // namespace
}  // namespace tw2::file_metadata
