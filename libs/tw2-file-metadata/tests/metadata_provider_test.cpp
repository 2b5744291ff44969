/*
 * Exercises the metadata provider end to end against a real on-disk cache, with the extractors
 * replaced by controllable doubles. Each test builds a Fixture, asks the provider for a thumbnail
 * or metadata through a counting content source, then checks the answer, the stored row and how
 * often an extractor or the source ran. Those counters tell a cached answer from a fresh one. Some
 * tests put a row into the cache first to start from an incomplete entry. The concurrent tests
 * park an extractor mid-call with atomic flags, so the flag must be set before the request starts
 * and notified when cleared.
 */
#include "tw2/file_metadata/provider/metadata_provider.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <webp/encode.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <stb/stb_image_write.h>

#include "vossel/testing/temp_dir.hpp"

namespace tw2::file_metadata {
namespace {

std::vector<std::uint8_t> webp_bytes(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4, 0x40);
  std::uint8_t* out = nullptr;
  // The stride is in bytes, so it is w * 4 for RGBA. The encoder allocates the output itself,
  // which is why the result is copied into a vector before WebPFree releases it.
  const auto size = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 4), &out);
  std::vector<std::uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

std::vector<std::uint8_t> jpeg_bytes(int w, int h) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3, 0x80);
  std::vector<std::uint8_t> out;
  stbi_write_jpg_to_func(
      [](void* ctx, void* data, int size) {
        auto* bytes = static_cast<std::vector<std::uint8_t>*>(ctx);
        // The writer may deliver the file in several chunks, so each one is appended; assigning
        // would keep only the last.
        bytes->insert(bytes->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
      },
      &out, w, h, 3, rgb.data(), 90);
  return out;
}

std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A stand-in extractor whose answers and calls the tests control.
class ScriptedExtractor : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override { return {}; }
  ExtractResult extract(std::span<const std::uint8_t>, std::uint32_t edge, std::optional<std::string_view>,
                        std::optional<std::string_view>) const override {
    ++calls;
    // Never reset, so waiting on entered is only meaningful for the first call on a given double.
    entered.store(true);
    entered.notify_all();
    // Blocks only while hold is true and returns at once otherwise. A test that clears hold must
    // also call notify_all, or the waiting thread may stay asleep.
    hold.wait(true);
    if (fail) return std::unexpected(*fail);
    ExtractOutput out;
    // Ten filler bytes holding the low byte of the edge, not a decodable picture: an edge of 300
    // gives bytes of 44.
    if (picture) out.thumbnail = EncodedPicture{std::vector<std::uint8_t>(10, static_cast<std::uint8_t>(edge & 0xff)), "webp", edge, edge};
    out.metadata = metadata;
    return out;
  }
  // Mutable because extract is const, and atomic because requests may run on other threads.
  mutable std::atomic<int> calls{0};
  mutable std::atomic<bool> entered{false};
  std::atomic<bool> hold{false};
  // This and the two members below are plain, unsynchronised data, so set them only while no
  // request is running.
  std::optional<ExtractError> fail;
  bool picture = true;
  nlohmann::json metadata = nlohmann::json{{"from", "preview"}};
};

struct Fixture {
  // Declared first so that it is destroyed last, after the provider and the cache that live on top
  // of it.
  vossel::testing::TempDir dir;
  std::shared_ptr<ScriptedExtractor> image = std::make_shared<ScriptedExtractor>();
  std::shared_ptr<ScriptedExtractor> cad = std::make_shared<ScriptedExtractor>();
  std::shared_ptr<ScriptedExtractor> property = std::make_shared<ScriptedExtractor>();
  std::shared_ptr<ThumbnailCache> cache;
  std::shared_ptr<MetadataProvider> provider;
  std::atomic<int> source_runs{0};

  explicit Fixture(FileKindTableOptions options = {}) {
    cache = *open_thumbnail_cache(dir.path(), CACHE_MAX_BYTES);
    property->picture = false;
    // The "from" key clashes on purpose with the default of the other doubles, so a merged result
    // shows whose value won.
    property->metadata = nlohmann::json{{"width", 3}, {"from", "property"}};
    auto registry = std::make_shared<ExtractorRegistry>(build_file_kind_tables(
        options, [this](ExtractorKind kind, const ExtractorContext&) -> SharedExtractor {
          if (kind == ExtractorKind::common_image) return image;
          if (kind == ExtractorKind::cad_drawing) return cad;
          // Both property kinds share one double, so property->calls counts them together.
          if (kind == ExtractorKind::image_property || kind == ExtractorKind::media_property) return property;
          return nullptr;
        }));
    provider = make_metadata_provider(cache, registry);
  }
  // Each run returns a fresh copy of the bytes and bumps source_runs. The closure holds a pointer
  // to the fixture and must not outlive it.
  ContentSource source_of(std::vector<std::uint8_t> bytes) {
    return [this, bytes = std::move(bytes)]() -> std::expected<std::vector<std::uint8_t>, ExtractError> {
      ++source_runs;
      return bytes;
    };
  }
};

// Shared by the tests without rows leaking between them, since each Fixture opens a cache under
// its own dir.
const ContentLocator kLoc = ContentLocator::content("c0ffee");

TEST(MetadataProvider, SmallPictureAtHighResolutionIsItsOwnThumbnail) {
  Fixture f;
  const auto bytes = webp_bytes(400, 300);
  // 400x300 fits within 512, so the source bytes become the thumbnail and no extractor runs. The
  // upper-case extension must be accepted as well.
  auto high = f.provider->resolve_thumbnail(kLoc, ThumbnailResolution::high_of(512), f.source_of(bytes), "WEBP", std::nullopt);
  ASSERT_TRUE(high) << high.error().text();
  ASSERT_TRUE(high->picture_path);
  EXPECT_TRUE(high->made_now);
  EXPECT_EQ(f.image->calls.load(), 0);
  std::ifstream in(*high->picture_path, std::ios::binary);
  EXPECT_EQ(std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), bytes);

  auto low = f.provider->resolve_thumbnail(kLoc, ThumbnailResolution::low(), f.source_of(bytes), "webp", std::nullopt);
  ASSERT_TRUE(low);
  EXPECT_EQ(f.image->calls.load(), 1);
  auto again = f.provider->resolve_thumbnail(kLoc, ThumbnailResolution::low(), f.source_of(bytes), "webp", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->made_now);
  EXPECT_EQ(again->picture_path, low->picture_path);
  // Three requests but two source runs: the high and the first low request each read the bytes,
  // and the repeated low one is answered from the cache.
  EXPECT_EQ(f.source_runs.load(), 2);
}

TEST(MetadataProvider, SmallJpegAtHighResolutionIsStoredUnchangedAsJpg) {
  Fixture f;
  const auto bytes = jpeg_bytes(400, 300);
  auto high = f.provider->resolve_thumbnail(kLoc, ThumbnailResolution::high_of(512), f.source_of(bytes), "JPG", std::nullopt);
  ASSERT_TRUE(high) << high.error().text();
  ASSERT_TRUE(high->picture_path);
  EXPECT_EQ(file_bytes(*high->picture_path), bytes);
  EXPECT_EQ(f.image->calls.load(), 0);
  auto stored = f.cache->read_render_entry(kLoc, ThumbnailResolution::high_of(512));
  ASSERT_TRUE(stored && *stored && (*stored)->picture);
  // The stored file takes its extension from the passed-through format, and the row records the
  // JPEG's real dimensions instead of the requested 512.
  EXPECT_EQ((*stored)->picture->path.extension(), ".jpg");
  EXPECT_EQ((*stored)->picture->width, 400u);
  EXPECT_EQ((*stored)->picture->height, 300u);

  auto low = f.provider->resolve_thumbnail(kLoc, ThumbnailResolution::low(), f.source_of(bytes), "JPG", std::nullopt);
  ASSERT_TRUE(low && low->picture_path);
  EXPECT_EQ(f.image->calls.load(), 1);
}

TEST(MetadataProvider, LargeAvifPassesThroughOnlyAtHighResolution) {
  FileKindTableOptions options;
  options.media_fallback = true;
  Fixture f(options);
  const std::vector<std::uint8_t> bytes(9'000'000, 0x11);
  auto low = f.provider->resolve_thumbnail(kLoc, ThumbnailResolution::low(), f.source_of(bytes), "avif", std::nullopt);
  ASSERT_TRUE(low) << low.error().text();
  // A low request still succeeds without a picture; it carries the property metadata alone.
  EXPECT_FALSE(low->picture_path);
  EXPECT_EQ((*low->metadata)["from"], "property");

  auto high = f.provider->resolve_thumbnail(kLoc, ThumbnailResolution::high_of(512), f.source_of(bytes), "avif", std::nullopt);
  ASSERT_TRUE(high && high->picture_path);
  EXPECT_EQ(file_bytes(*high->picture_path), bytes);
  auto stored = f.cache->read_render_entry(kLoc, ThumbnailResolution::high_of(512));
  ASSERT_TRUE(stored && *stored && (*stored)->picture);
  EXPECT_EQ((*stored)->picture->path.extension(), ".avif");
  // The filler bytes are no real AVIF, and the row records 0 by 0 for the passed-through picture.
  EXPECT_EQ((*stored)->picture->width, 0u);
  EXPECT_EQ((*stored)->picture->height, 0u);
}

TEST(MetadataProvider, UnknownExtensionIsUnsupported) {
  Fixture f;
  auto r = f.provider->resolve_thumbnail(kLoc, ThumbnailResolution::low(), f.source_of({1}), "nothing", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported format");
  // The extension is rejected before the content is fetched.
  EXPECT_EQ(f.source_runs.load(), 0);
}

TEST(MetadataProvider, PropertyKeysWinOverPreviewKeys) {
  Fixture f;
  auto r = f.provider->resolve_thumbnail(kLoc, ThumbnailResolution::low(), f.source_of({1, 2}), "tga", std::nullopt);
  ASSERT_TRUE(r);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*r->metadata, (nlohmann::json{{"width", 3}, {"from", "property"}}));
  f.image->fail = ExtractError::failed("bad");
  // A different locator avoids the row cached above, so the failing preview extractor is really
  // reached. Property metadata alone is enough for success.
  auto only = f.provider->resolve_file_metadata(ContentLocator::content("other"), f.source_of({1}), "tga", std::nullopt);
  ASSERT_TRUE(only && *only);
  EXPECT_EQ((**only)["from"], "property");
}

TEST(MetadataProvider, SimultaneousRequestsRenderOnce) {
  Fixture f;
  f.image->hold = true;
  auto first = std::async(std::launch::async, [&] {
    return f.provider->resolve_thumbnail(kLoc, ThumbnailResolution::low(), f.source_of({1}), "png", std::nullopt);
  });
  // Waits until the first request is inside the extractor, so the second cannot be the one that
  // starts the render. Whether the second joins the running render or arrives after it, the count
  // must stay at 1.
  f.image->entered.wait(false);
  auto second = std::async(std::launch::async, [&] {
    return f.provider->resolve_thumbnail(kLoc, ThumbnailResolution::low(), f.source_of({1}), "png", std::nullopt);
  });
  f.image->hold = false;
  f.image->hold.notify_all();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(f.image->calls.load(), 1);
  EXPECT_EQ(a->picture_path, b->picture_path);
}

// A CAD row lacking "cad_source" triggers a new render, which fails in both cases here. An
// extraction failure stamps the row with "autocad-preview", while an I/O error leaves it
// unstamped. The old picture is served either way.
TEST(MetadataProvider, CadRowsWithoutSourceAreRepairedOrStamped) {
  struct Case {
    ExtractError failure;
    std::optional<std::string> stamped;
  };
  for (const Case& c : {Case{ExtractError::failed("bad drawing"), "autocad-preview"}, Case{ExtractError::io("gone"), std::nullopt}}) {
    Fixture f;
    ASSERT_TRUE(f.cache->store_render(kLoc, ThumbnailResolution::low(), EncodedPicture{{1, 2, 3}, "webp", 1, 1},
                                      nlohmann::json{{"layers", 2}}));
    f.cad->fail = c.failure;
    ::testing::internal::CaptureStderr();
    auto r = f.provider->resolve_thumbnail(kLoc, ThumbnailResolution::low(), f.source_of({1}), "DWG", std::nullopt);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->picture_path);
    auto stored = f.cache->read_cached_metadata_one(kLoc);
    ASSERT_TRUE(stored && *stored);
    if (c.stamped)
      EXPECT_EQ((**stored)["cad_source"], *c.stamped);
    else
      EXPECT_FALSE((**stored).contains("cad_source"));
  }
}

// The cache breaking while a CAD row is re-rendered is reported, not hidden
// behind the row read before the render.
TEST(MetadataProvider, CadRepairReportsACacheThatFailsAfterTheRender) {
  Fixture f;
  ASSERT_TRUE(f.cache->store_render(kLoc, ThumbnailResolution::low(), EncodedPicture{{1, 2, 3}, "webp", 1, 1},
                                    nlohmann::json{{"layers", 2}}));
  f.cad->hold = true;
  ::testing::internal::CaptureStderr();
  auto repaired = std::async(std::launch::async, [&] {
    return f.provider->resolve_thumbnail(kLoc, ThumbnailResolution::low(), f.source_of({1}), "dxf", std::nullopt);
  });
  // Once the extractor is entered, the provider has already read the old row, so the table
  // disappears between that read and the later cache access.
  f.cad->entered.wait(false);
  {
    sqlite3* db = nullptr;
    // The name must match the cache's own database file; sqlite3_open would otherwise create an
    // empty one, and the rename would fail.
    ASSERT_EQ(sqlite3_open((f.dir.path() / "file-metadata.db").c_str(), &db), SQLITE_OK);
    // EXPECT lets a failed rename continue to the close and to the release of hold, which the
    // pending future needs in order to finish.
    EXPECT_EQ(sqlite3_exec(db, "ALTER TABLE renders RENAME TO renders_gone", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  f.cad->hold = false;
  f.cad->hold.notify_all();
  auto r = repaired.get();
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("no such table"), std::string::npos) << r.error().text();
}

TEST(MetadataProvider, RowWithoutMetadataIsBackfilledOnce) {
  Fixture f;
  ASSERT_TRUE(f.cache->store_render(kLoc, ThumbnailResolution::low(), EncodedPicture{{4, 5}, "webp", 1, 1}, std::nullopt));
  auto r = f.provider->resolve_thumbnail(kLoc, ThumbnailResolution::low(), f.source_of({1}), "tga", std::nullopt);
  ASSERT_TRUE(r && r->metadata);
  EXPECT_EQ((*r->metadata)["width"], 3);
  EXPECT_EQ(f.property->calls.load(), 1);
  auto again = f.provider->resolve_thumbnail(kLoc, ThumbnailResolution::low(), f.source_of({1}), "tga", std::nullopt);
  ASSERT_TRUE(again);
  // The count staying at 1 shows that the backfilled metadata was written to the row, not just
  // returned.
  EXPECT_EQ(f.property->calls.load(), 1);
}

TEST(MetadataProvider, JpegRowWithoutOrientationIsBackfilledOnce) {
  FileKindTableOptions options;
  options.media_fallback = true;
  Fixture f(options);
  ASSERT_TRUE(f.cache->store_render(kLoc, ThumbnailResolution::low(), EncodedPicture{{4, 5}, "webp", 1, 1},
                                    nlohmann::json{{"width", 8}}));
  auto r = f.provider->resolve_thumbnail(kLoc, ThumbnailResolution::low(), f.source_of({1}), "jpeg", std::nullopt);
  ASSERT_TRUE(r && r->metadata);
  // The property double reports no orientation, so the provider supplies the 1 itself. Storing it
  // is what stops the next request from running the extractor again.
  EXPECT_EQ((*r->metadata)["orientation"], 1);
  auto stored = f.cache->read_cached_metadata_one(kLoc);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored)["orientation"], 1);
  EXPECT_EQ(f.property->calls.load(), 1);
  ASSERT_TRUE(f.provider->resolve_thumbnail(kLoc, ThumbnailResolution::low(), f.source_of({1}), "jpeg", std::nullopt));
  EXPECT_EQ(f.property->calls.load(), 1);
}

// A backfill adds what the property extractor finds; it never takes away
// what the row already knew.
TEST(MetadataProvider, JpegBackfillKeepsTheKeysTheRowHad) {
  struct Case {
    const char* name;
    std::optional<ExtractError> fail;
    // Unused when fail is set, because the double returns the error before it looks at its
    // metadata.
    nlohmann::json found;
    int width;
  };
  const Case cases[] = {
      {"extractor fails", ExtractError::failed("bad exif"), nullptr, 8},
      {"extractor finds fewer keys", std::nullopt, nlohmann::json{{"width", 3}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileKindTableOptions options;
    options.media_fallback = true;
    Fixture f(options);
    f.property->fail = c.fail;
    f.property->metadata = c.found;
    ASSERT_TRUE(f.cache->store_render(kLoc, ThumbnailResolution::low(), EncodedPicture{{4, 5}, "webp", 1, 1},
                                      nlohmann::json{{"width", 8}, {"height", 6}}));
    auto r = f.provider->resolve_thumbnail(kLoc, ThumbnailResolution::low(), f.source_of({1}), "jpg", std::nullopt);
    ASSERT_TRUE(r && r->metadata);
    auto stored = f.cache->read_cached_metadata_one(kLoc);
    ASSERT_TRUE(stored && *stored);
    // The caller must get the same merged object that was stored. The row starts with width 8 and
    // height 6: a failed extractor leaves both, while a found width of 3 replaces the 8 and keeps
    // the height. Orientation 1 is added in both cases.
    EXPECT_EQ(**stored, *r->metadata);
    EXPECT_EQ((**stored)["height"], 6);
    EXPECT_EQ((**stored)["width"], c.width);
    EXPECT_EQ((**stored)["orientation"], 1);
  }
}

}  // namespace
}  // namespace tw2::file_metadata
