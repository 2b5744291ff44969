/*
 * Checks how a LAS scan becomes a glTF point document: which points are sampled, where they land,
 * how they are coloured, and how failures and cancellation are answered. Apart from the table of
 * sampling plans, the tests write their own scans into a temporary folder with write_las, which
 * can also bend the header. Results are then read either from the document that
 * convert_point_cloud returns or, through convert, from the finished GLB loaded again. Expected
 * positions rest on the 0.01 scale that write_las puts into the header, so a change of that scale
 * shifts them.
 */
#include "tw2/convert3d/point_cloud.hpp"

#include <gtest/gtest.h>
#include <vossel/testing/test_support.hpp>

#include <cstring>
#include <fstream>

#include "glb_check.hpp"
#include "tw2/convert3d/convert.hpp"

namespace tw2::convert3d {
namespace {

namespace fs = std::filesystem;

// Coordinates are the raw integers of a LAS record, before scaling: x = 100 means 1.0 at the scale
// of 0.01. Colours default to black, and write_las drops them for formats that have no colour
// fields.
struct Point {
  std::int32_t x, y, z;
  std::uint16_t r = 0, g = 0, b = 0;
};

// A LAS file of the given point format (1.2 header for 0..3, 1.4 for 6..8).
void write_las(const fs::path& path, std::uint8_t format, const std::vector<Point>& pts, bool header_bounds = true,
               std::uint8_t format_flags = 0, std::uint64_t claimed = 0) {
  // Record length in bytes, indexed by point format, so format must not exceed 8. Flag bits stay
  // out of the index: 0x80 | 0 would ask for entry 128.
  static const std::uint16_t record[] = {20, 28, 26, 34, 57, 63, 30, 36, 38};
  bool wide = format >= 6;
  std::uint16_t header_size = wide ? 375 : 227;
  std::vector<std::uint8_t> h(header_size, 0);
  auto put = [&](std::size_t at, const void* v, std::size_t n) { std::memcpy(&h[at], v, n); };
  std::memcpy(h.data(), "LASF", 4);
  h[24] = 1;
  h[25] = wide ? 4 : 2;
  put(94, &header_size, 2);
  // The points start right behind the header, with no variable length records between them.
  std::uint32_t offset = header_size;
  put(96, &offset, 4);
  h[104] = format | format_flags;
  put(105, &record[format], 2);
  // A claim of 0 means the true count. The largest claim in these tests, 4,000,000,000, still fits
  // this 32-bit field.
  std::uint32_t n = static_cast<std::uint32_t>(claimed ? claimed : pts.size());
  // In the wide header this field stays 0, so a reader has to take the 64-bit count at offset 247.
  if (!wide) put(107, &n, 4);
  double scale = 0.01, zero = 0;
  for (int i = 0; i < 3; ++i) {
    put(131 + 8 * i, &scale, 8);
    put(155 + 8 * i, &zero, 8);
  }
  // When this block is skipped the six bounds stay 0, which is how a test gets a header whose
  // bounds say nothing about its points.
  if (header_bounds && !pts.empty()) {
    for (int axis = 0; axis < 3; ++axis) {
      double lo = 1e300, hi = -1e300;
      for (const auto& p : pts) {
        double v = (axis == 0 ? p.x : axis == 1 ? p.y : p.z) * 0.01;
        lo = std::min(lo, v), hi = std::max(hi, v);
      }
      // Each axis stores its maximum before its minimum: x has them at 179 and 187, y at 195 and
      // 203.
      put(179 + 16 * axis, &hi, 8);
      put(187 + 16 * axis, &lo, 8);
    }
  }
  if (wide) {
    std::uint64_t n64 = claimed ? claimed : pts.size();
    put(247, &n64, 8);
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(h.data()), h.size());
  // Byte offset of the three colour words in a record. 0 can stand for a format without colour
  // because offset 0 always holds x.
  std::size_t colour_at = format == 2 ? 20 : format == 3 ? 28 : format >= 7 ? 30 : 0;
  std::vector<std::uint8_t> rec(record[format]);
  for (const auto& p : pts) {
    std::fill(rec.begin(), rec.end(), 0);
    std::memcpy(&rec[0], &p.x, 4);
    std::memcpy(&rec[4], &p.y, 4);
    std::memcpy(&rec[8], &p.z, 4);
    if (colour_at) {
      std::uint16_t c[3] = {p.r, p.g, p.b};
      std::memcpy(&rec[colour_at], c, 6);
    }
    out.write(reinterpret_cast<const char*>(rec.data()), rec.size());
  }
}

// The GLB as read back from disk, with the vertex colours unpacked to one RGBA entry per point, in
// the order of the file.
struct Loaded {
  tinygltf::Model model;
  std::vector<std::array<std::uint8_t, 4>> colours;
};

// Takes a scan through the whole path: build the document, write the GLB, load it again. A failed
// conversion is recorded as a test failure and gives an empty result, so a caller that indexes
// colours should check their number first.
Loaded convert(const fs::path& las, const fs::path& glb, ConversionProgress* progress = nullptr) {
  auto doc = convert_point_cloud(las, progress);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().text());
  if (!doc) return {};
  EXPECT_TRUE(finish_document(std::move(*doc), glb));
  Loaded l{testing::load_glb(glb.string()), {}};
  const auto& acc = l.model.accessors[l.model.meshes[0].primitives[0].attributes.at("COLOR_0")];
  const auto& view = l.model.bufferViews[acc.bufferView];
  const auto* p = l.model.buffers[0].data.data() + view.byteOffset;
  // Reads four bytes per point with no gap between points, so it relies on COLOR_0 being tightly
  // packed unsigned bytes.
  for (std::size_t i = 0; i < acc.count; ++i) l.colours.push_back({p[4 * i], p[4 * i + 1], p[4 * i + 2], p[4 * i + 3]});
  return l;
}

// The plans aim at no more than 3,000,000 points, with the stride rounded up: 3,000,001 points
// give stride 2. Seeking to each point replaces reading through once kept points lie 65,536 bytes
// apart, as with 2048 * 32, but not yet at 2048 * 31. For chunked data, 100,000,000 points in
// chunks of 50,000 make 2,000 chunks, and 1,500 points from each give 3,000,000 again. A chunk
// size larger than the whole cloud falls back to a sequential read, here with stride 34.
TEST(PointCloud, SamplingPlans) {
  struct Case {
    std::uint64_t n;
    std::uint32_t len;
    bool compressed;
    std::uint64_t chunk;
    SamplingPlan plan;
  } cases[] = {
      {3'000'000, 20, false, 0, SequentialPlan{1}},
      {3'000'001, 20, false, 0, SequentialPlan{2}},
      {30'000'000, 34, false, 0, SequentialPlan{10}},
      {3'000'000 * 2048ull, 32, false, 0, SeekEachPlan{2048}},     // 65,536 bytes apart
      {3'000'000 * 2048ull, 31, false, 0, SequentialPlan{2048}},   // 63,488 bytes apart
      {100'000'000, 34, true, 50'000, ChunksPlan{50'000, 1, 1'500, 2'000}},
      {100'000'000, 34, true, 4294967295u, SequentialPlan{34}},
  };
  for (const auto& c : cases) {
    SamplingPlan p = choose_sampling_plan(c.n, c.len, c.compressed, c.chunk);
    // Must stop the test on a mismatch: the std::get calls below throw if the expected plan holds
    // another alternative.
    ASSERT_EQ(p.index(), c.plan.index()) << c.n;
    if (auto* s = std::get_if<SequentialPlan>(&p)) {
      EXPECT_EQ(s->stride, std::get<SequentialPlan>(c.plan).stride);
    }
    if (auto* s = std::get_if<SeekEachPlan>(&p)) {
      EXPECT_EQ(s->stride, std::get<SeekEachPlan>(c.plan).stride);
    }
    if (auto* s = std::get_if<ChunksPlan>(&p)) {
      EXPECT_EQ(s->chunk_stride, std::get<ChunksPlan>(c.plan).chunk_stride);
      EXPECT_EQ(s->points_per_chunk, std::get<ChunksPlan>(c.plan).points_per_chunk);
      EXPECT_EQ(s->chunks, std::get<ChunksPlan>(c.plan).chunks);
    }
  }
}

TEST(PointCloud, EveryPointFormatWithColours) {
  vossel::testing::TempDir dir;
  for (std::uint8_t format : {0, 1, 2, 3, 6, 7, 8}) {
    std::vector<Point> pts;
    // Red is the index shifted into the high byte, so point 3 stores 768 and must come out as 3.
    // Heights repeat every 100 points, which puts the lowest at index 0 and the highest at index
    // 99.
    for (int i = 0; i < 5000; ++i) pts.push_back({i, 2 * i, i % 100, std::uint16_t(i % 256 << 8), 0, 65535});
    auto las = dir / ("scan" + std::to_string(format) + ".las");
    write_las(las, format, pts);
    Loaded l = convert(las, dir / "out.glb");
    ASSERT_EQ(l.colours.size(), 5000u) << int(format);
    EXPECT_EQ(l.model.meshes[0].name, "scan" + std::to_string(format));
    EXPECT_EQ(l.model.meshes[0].primitives[0].mode, 0);
    bool coloured = format == 2 || format == 3 || format == 7 || format == 8;
    if (coloured) {
      EXPECT_EQ(l.colours[3], (std::array<std::uint8_t, 4>{3, 0, 255, 255}));  // 16-bit colours keep their high bytes
    } else {
      EXPECT_EQ(l.colours[0], (std::array<std::uint8_t, 4>{44, 123, 182, 255}));  // lowest z
      EXPECT_EQ(l.colours[99], (std::array<std::uint8_t, 4>{215, 25, 28, 255}));  // highest z
    }
    // Centred: z of the file (0 .. 0.99) becomes y around 0, y becomes -z.
    const auto& pos = l.model.accessors[0];
    // The middle of 0 .. 0.99 is 0.495, so the lowest point lands at -0.495. In y the file spans 0
    // .. 99.98, and the negated, centred axis therefore ends at 49.99.
    EXPECT_NEAR(pos.minValues[1], -0.495, 1e-6);
    EXPECT_NEAR(pos.maxValues[2], 49.99, 1e-3);
  }
}

TEST(PointCloud, ColourRulesAndCentring) {
  vossel::testing::TempDir dir;
  std::vector<Point> eight{{0, 0, 5, 10, 20, 30}, {100, 100, 5, 255, 0, 1}};
  // No channel exceeds 255, so the colours count as 8-bit and are kept as they are; taking high
  // bytes would turn them all black.
  write_las(dir / "a.las", 2, eight, false);  // header bounds all 0: centre on samples
  Loaded a = convert(dir / "a.las", dir / "a.glb");
  EXPECT_EQ(a.colours[0], (std::array<std::uint8_t, 4>{10, 20, 30, 255}));
  // x runs from 0 to 1.0, so centring on the samples gives -0.5. Centring on the zero bounds would
  // leave the minimum at 0.
  EXPECT_NEAR(a.model.accessors[0].minValues[0], -0.5, 1e-6);
  // Colour fields that are black throughout count as no colour, and the height ramp takes over.
  // Both heights are equal here, so it gives its middle colour.
  std::vector<Point> black{{0, 0, 5}, {100, 100, 5}};
  write_las(dir / "flat.las", 2, black);
  Loaded flat = convert(dir / "flat.las", dir / "flat.glb");
  EXPECT_EQ(flat.colours[1], (std::array<std::uint8_t, 4>{255, 255, 191, 255}));
}

// Coordinates that overflow to infinity give heights with no place on the
// ramp; they must still get a defined colour (the flat-cloud one).
TEST(PointCloud, NonFiniteHeightsGetTheMiddleColour) {
  vossel::testing::TempDir dir;
  write_las(dir / "huge.las", 0, {{0, 0, -2}, {0, 0, 0}, {0, 0, 2}});
  {
    std::fstream f(dir / "huge.las", std::ios::binary | std::ios::in | std::ios::out);
    const double z_scale = 1e308;
    // Offset 147 is the z scale, the third of the doubles that start at 131. With 1e308 the raw
    // heights -2 and 2 become minus and plus infinity, while 0 stays 0; even that finite point is
    // expected to get the middle colour.
    f.seekp(131 + 16);
    f.write(reinterpret_cast<const char*>(&z_scale), 8);
  }
  auto doc = convert_point_cloud(dir / "huge.las", nullptr);
  ASSERT_TRUE(doc) << doc.error().text();
  const auto& acc = doc->accessors.at(1);
  const auto& view = doc->buffer_views.at(acc["bufferView"].get<std::size_t>());
  ASSERT_EQ(acc["count"].get<std::size_t>(), 3u);
  const std::uint8_t* rgba = doc->bin.data() + view["byteOffset"].get<std::size_t>();
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ((std::array<std::uint8_t, 4>{rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2], rgba[4 * i + 3]}),
              (std::array<std::uint8_t, 4>{255, 255, 191, 255}))
        << "point " << i;
}

// Reading the points is the load stage; building the document from them is
// the convert stage, measured on its own.
TEST(PointCloud, ConversionMeasuresReadingAndBuildingApart) {
  vossel::testing::TempDir dir;
  std::vector<Point> pts;
  for (int i = 0; i < 5000; ++i) pts.push_back({i, 2 * i, i % 100});
  write_las(dir / "scan.las", 0, pts);
  auto out = convert_to_gltf(dir / "scan.las", dir / "scan.glb", {}, nullptr);
  ASSERT_TRUE(out) << out.error().text();
  // The times are only compared with zero, so the test does not depend on the speed of the
  // machine.
  EXPECT_GT(out->load_time.count(), 0);
  EXPECT_GT(out->convert_time.count(), 0);
  EXPECT_GT(out->write_time.count(), 0);
  EXPECT_TRUE(out->animation_names.empty());
}

TEST(PointCloud, APathHoldingANulIsNotReadAsTheNameBeforeIt) {
  vossel::testing::TempDir dir;
  write_las(dir / "scan.las", 0, {{0, 0, 0}, {1, 1, 1}});
  // Shows that the name before the NUL can be read, so the refusal below must come from the NUL.
  ASSERT_TRUE(convert_point_cloud(dir / "scan.las", nullptr));
  auto doc = convert_point_cloud(dir / ("scan.las" + std::string(1, '\0') + ".laz"), nullptr);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind, ConvertError::Kind::Io);
}

TEST(PointCloud, ThreeMillionAndOnePointsKeepEveryOther) {
  vossel::testing::TempDir dir;
  std::vector<Point> pts(3'000'001);
  for (std::size_t i = 0; i < pts.size(); ++i) pts[i] = {std::int32_t(i % 1000), std::int32_t(i / 1000), 0};
  write_las(dir / "big.las", 0, pts);
  auto doc = convert_point_cloud(dir / "big.las", nullptr);
  ASSERT_TRUE(doc);
  // One point above the limit gives stride 2, which keeps the indices 0, 2, .. 3,000,000:
  // 1,500,001 points.
  EXPECT_EQ(doc->accessors[0]["count"], 1'500'001u);
}

// Answers no to the first question about cancelling and yes to every later one, so a conversion
// gets past its first check and must notice the second.
class CancelAfter : public ConversionProgress {
 public:
  bool is_cancelled() const override { return ++asked_ > 1; }
  void report_progress(ConversionStage stage, float f) override {
    EXPECT_EQ(stage, ConversionStage::Load);
    last_ = f;
  }
  // Mutable because is_cancelled is const but has to count its calls.
  mutable int asked_ = 0;
  float last_ = -1;
};

TEST(PointCloud, FailuresAndCancellation) {
  vossel::testing::TempDir dir;
  vossel::testing::write_file(dir / "x.las", "LASX and more bytes");
  auto bad = convert_point_cloud(dir / "x.las", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "failed to load file: not a LAS point cloud");
  EXPECT_EQ(convert_point_cloud(dir / "missing.las", nullptr).error().kind, ConvertError::Kind::Io);

  std::vector<Point> pts(10000, Point{1, 2, 3});
  // The flag turns the stored format byte from 0 into 128, which marks the records as compressed;
  // the records themselves are written plain.
  write_las(dir / "c.laz", 0, pts, true, 0x80);
  EXPECT_EQ(convert_point_cloud(dir / "c.laz", nullptr).error().text(),
            "failed to load file: LAZ point clouds cannot be read in this build: no LAZ decompressor is available");
  write_las(dir / "lie.las", 0, pts, true, 0, 4'000'000'000ull);  // claims more points than the file holds
  EXPECT_EQ(convert_point_cloud(dir / "lie.las", nullptr).error().text(),
            "failed to load file: LAS point records run past the end of the file");
  // Without points the header is still complete, so this is reported as missing geometry and not
  // as a broken file.
  write_las(dir / "none.las", 0, {});
  EXPECT_EQ(convert_point_cloud(dir / "none.las", nullptr).error().kind, ConvertError::Kind::NoTriangleGeometry);

  std::vector<Point> many(70'000, Point{1, 2, 3});
  write_las(dir / "many.las", 0, many);
  CancelAfter cancel;
  EXPECT_EQ(convert_point_cloud(dir / "many.las", &cancel).error().kind, ConvertError::Kind::Cancelled);
  // last_ starts at -1, so a value above 0 proves that progress was reported before the
  // cancellation took hold.
  EXPECT_GT(cancel.last_, 0);
}

}  // namespace
}  // namespace tw2::convert3d
