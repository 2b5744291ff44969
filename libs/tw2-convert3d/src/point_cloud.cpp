/*
 * Converts a LAS point cloud into a glTF document holding one mesh of coloured points.
 * convert_point_cloud parses and checks the header, asks choose_sampling_plan how to thin the
 * cloud to about kPointBudget points, and gathers Samples through read_points, with one
 * ReadProgress shared by all of its calls. The samples are then centred, turned to glTF's axes and
 * coloured from the file or, failing that, by height. read_las_header runs only the header step.
 */
#include "tw2/convert3d/point_cloud.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "path_nul.hpp"
#include "regular_file.hpp"
#include "utf8.hpp"

namespace tw2::convert3d {

namespace {

// Rounds up without computing a + b - 1, which could overflow: 10 by 4 gives 3, 8 by 4 gives 2. b
// must not be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

template <class T>
T le(const std::uint8_t* p) {
  // Fields sit at unaligned offsets such as 105, so they are copied, not read through a cast
  // pointer. The bytes keep their order, which presumes a little-endian host.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Byte offset of red, green, blue in a record of this format, if it has colour.
std::optional<std::size_t> colour_offset(std::uint8_t format) {
  switch (format) {
    case 2: return 20;
    case 3:
    case 5: return 28;
    case 7:
    case 8:
    case 10: return 30;
    default: return std::nullopt;
  }
}

// For formats with colour, the minimum covers colour_offset plus three 16-bit values, 20 + 6 = 26
// for format 2. parse_header enforces it, so read_points can read colours without a bounds check.
std::size_t minimum_record(std::uint8_t format) {
  static const std::size_t sizes[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
  return format <= 10 ? sizes[format] : 0;
}

ConvertError load(std::string t) { return ConvertError::load(std::move(t)); }

std::expected<LasHeader, ConvertError> parse_header(std::FILE* f, std::uint64_t file_size) {
  std::array<std::uint8_t, 375> h{};
  std::size_t got = std::fread(h.data(), 1, h.size(), f);
  if (got < 4 || std::memcmp(h.data(), "LASF", 4) != 0) return std::unexpected(load("not a LAS point cloud"));
  // The last field needed by every version, the minimum of the third axis, ends at byte 227.
  if (got < 227) return std::unexpected(load("LAS header truncated"));
  LasHeader out;
  std::uint16_t header_size = le<std::uint16_t>(&h[94]);
  out.data_offset = le<std::uint32_t>(&h[96]);
  std::uint8_t raw_format = h[104];
  // The top two bits flag compression and the lower six hold the format: 0x83 is compressed format
  // 3.
  out.compressed = (raw_format & 0xC0) != 0;
  out.format = raw_format & 0x3F;
  out.record_length = le<std::uint16_t>(&h[105]);
  out.points = le<std::uint32_t>(&h[107]);
  // From version 1.4 on, a 64-bit count ending at byte 255 replaces the 32-bit one unless it is 0.
  if (h[24] == 1 && h[25] >= 4 && header_size >= 375 && got >= 255) {
    std::uint64_t wide = le<std::uint64_t>(&h[247]);
    if (wide != 0) out.points = wide;
  }
  for (int i = 0; i < 3; ++i) {
    out.scale[i] = le<double>(&h[131 + 8 * i]);
    out.offset[i] = le<double>(&h[155 + 8 * i]);
    // Maximum and minimum alternate per axis, hence the step of 16 bytes.
    out.max[i] = le<double>(&h[179 + 16 * i]);
    out.min[i] = le<double>(&h[187 + 16 * i]);
  }
  out.has_colour = colour_offset(out.format).has_value();
  if (out.compressed)
    return std::unexpected(load("LAZ point clouds cannot be read in this build: no LAZ decompressor is available"));
  // Beyond refusing unknown layouts, this guarantees a record length of at least 20, so the
  // divisions by it here and in read_points cannot be by zero.
  if (out.format > 10 || out.record_length < minimum_record(out.format))
    return std::unexpected(load("unsupported LAS point format " + std::to_string(out.format) + " with records of " +
                                std::to_string(out.record_length) + " bytes"));
  // Counts come from the file: they must fit in it before anything is reserved.
  if (out.data_offset > file_size || out.points > (file_size - out.data_offset) / out.record_length)
    return std::unexpected(load("LAS point records run past the end of the file"));
  return out;
}

// Outlives single read_points calls: when points are fetched one at a time, since_report adds up
// over calls so that reports still come every 4096 records, and the time limit covers the whole
// load.
struct ReadProgress {
  ConversionProgress* progress;
  std::uint64_t expected;
  std::uint64_t read = 0, since_report = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool out_of_time = false;
};

struct Samples {
  std::vector<std::array<double, 3>> positions;
  std::vector<std::array<std::uint16_t, 3>> colours;
};

// Reads `n` records from the current position, keeping every `stride`-th.
std::expected<void, ConvertError> read_points(std::FILE* f, const LasHeader& h, std::uint64_t n, std::uint64_t stride,
                                              Samples& s, ReadProgress& rp) {
  // A batch is at most 65536 records and about 16 MiB: records of 34 bytes hit the first limit,
  // records of 1000 bytes stop at 16777.
  std::uint64_t per_batch = std::min<std::uint64_t>(std::max<std::uint64_t>(1, 16'777'216 / h.record_length), 65'536);
  std::vector<std::uint8_t> buf;
  std::uint64_t fetched = 0;
  auto colour = colour_offset(h.format);
  while (fetched < n) {
    std::uint64_t want = std::min(per_batch, n - fetched);
    buf.resize(want * h.record_length);
    std::uint64_t got = std::fread(buf.data(), h.record_length, want, f);
    // A short read is the end of the records only when the stream did not fail.
    if (got < want && std::ferror(f))
      return std::unexpected(load(std::string("cannot read the point records: ") + std::strerror(errno)));
    if (got == 0) break;
    for (std::uint64_t i = 0; i < got; ++i) {
      // Counted from the start of the call, not of the batch, so the stride runs on across batch
      // borders.
      if ((fetched + i) % stride != 0) continue;
      const std::uint8_t* r = buf.data() + i * h.record_length;
      std::array<double, 3> p;
      // Coordinates are stored as scaled integers: 12345 with scale 0.01 and offset 100 is 223.45.
      for (int k = 0; k < 3; ++k) p[k] = le<std::int32_t>(r + 4 * k) * h.scale[k] + h.offset[k];
      s.positions.push_back(p);
      if (colour)
        s.colours.push_back({le<std::uint16_t>(r + *colour), le<std::uint16_t>(r + *colour + 2),
                             le<std::uint16_t>(r + *colour + 4)});
    }
    fetched += got;
    rp.read += got;
    rp.since_report += got;
    if (rp.since_report >= 4096) {
      rp.since_report = 0;
      if (rp.progress) {
        if (rp.progress->is_cancelled()) return std::unexpected(ConvertError::cancelled());
        rp.progress->report_progress(ConversionStage::Load,
                                     std::min(float(double(rp.read) / double(rp.expected)), 1.0f));
      }
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - rp.start;
      if (elapsed.count() > 60) {
        char secs[32];
        const auto end = std::to_chars(secs, secs + sizeof secs, elapsed.count(), std::chars_format::fixed, 6).ptr;
        const std::string line = "point cloud read stopped after " + std::string(secs, end) +
                                 "s, keeping the points sampled so far\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        // Running out of time is not an error; the flag tells the caller's seek loop to stop as
        // well.
        rp.out_of_time = true;
        return {};
      }
    }
    if (got < want) break;
  }
  return {};
}

// Blends low to mid for heights 0 to 0.5 and mid to high above: 0.25 gives 150, 189, 187. The
// caller must replace NaN first.
std::array<std::uint8_t, 3> ramp(double h) {
  static const double low[3] = {44, 123, 182}, mid[3] = {255, 255, 191}, high[3] = {215, 25, 28};
  const double *a = h < 0.5 ? low : mid, *b = h < 0.5 ? mid : high;
  double f = h < 0.5 ? 2 * h : 2 * (h - 0.5);
  std::array<std::uint8_t, 3> out;
  for (int i = 0; i < 3; ++i) out[i] = static_cast<std::uint8_t>(std::clamp(std::round(a[i] + (b[i] - a[i]) * f), 0.0, 255.0));
  return out;
}

}  // namespace

SamplingPlan choose_sampling_plan(std::uint64_t n, std::uint32_t record_length, bool compressed,
                                  std::uint64_t chunk_size) {
  // Rounding up keeps the sample within the budget: 2.5 budgets of points give a stride of 3.
  std::uint64_t s = std::max<std::uint64_t>(1, ceil_div(n, kPointBudget));
  if (n <= kPointBudget) return SequentialPlan{1};
  if (!compressed) {
    // The product is the distance in bytes between kept points; once it is large enough, seeking
    // replaces reading everything in between.
    if (s * record_length >= kSeekThresholdBytes) return SeekEachPlan{s};
    return SequentialPlan{s};
  }
  if (n > kChunkSamplingThreshold && chunk_size != 0 && chunk_size != 4294967295u) {
    std::uint64_t chunks = ceil_div(n, chunk_size);
    // Takes every k-th chunk so that the number used, j, stays within the budget, then shares the
    // budget among those chunks with at least one point each.
    std::uint64_t k = std::max<std::uint64_t>(1, ceil_div(chunks, kPointBudget));
    std::uint64_t j = ceil_div(chunks, k);
    return ChunksPlan{chunk_size, k, std::max<std::uint64_t>(1, kPointBudget / j), j};
  }
  return SequentialPlan{s};
}

std::expected<LasHeader, ConvertError> read_las_header(const std::filesystem::path& input) {
  if (holds_nul(input)) return std::unexpected(ConvertError::io(std::make_error_code(std::errc::invalid_argument)));
  std::error_code ec;
  std::uint64_t size = std::filesystem::file_size(input, ec);
  auto opened = open_regular_file(input);
  if (!opened) return std::unexpected(ConvertError::io(opened.error()));
  // Taking ownership before the size error is checked closes the file on that path too.
  File f(*opened);
  if (ec) return std::unexpected(ConvertError::io(ec));
  return parse_header(f.get(), size);
}

std::expected<GltfDocument, ConvertError> convert_point_cloud(const std::filesystem::path& input,
                                                              ConversionProgress* progress,
                                                              std::chrono::steady_clock::time_point* read_done) {
  if (holds_nul(input)) return std::unexpected(ConvertError::io(std::make_error_code(std::errc::invalid_argument)));
  std::error_code ec;
  std::uint64_t size = std::filesystem::file_size(input, ec);
  auto opened = open_regular_file(input);
  if (!opened) return std::unexpected(ConvertError::io(opened.error()));
  File f(*opened);
  if (ec) return std::unexpected(ConvertError::io(ec));
  // Must come before the first read, since setvbuf is only valid on an untouched stream.
  std::setvbuf(f.get(), nullptr, _IOFBF, 8192);
  auto header = parse_header(f.get(), size);
  if (!header) return std::unexpected(header.error());
  const LasHeader& h = *header;

  // Chunk size 0 rules out ChunksPlan, leaving the two plans handled below.
  SamplingPlan plan = choose_sampling_plan(h.points, h.record_length, h.compressed, 0);
  Samples samples;
  ReadProgress rp{progress, 1};
  auto seek = [&](std::uint64_t index) {
    return std::fseek(f.get(), static_cast<long>(h.data_offset + index * h.record_length), SEEK_SET) == 0;
  };
  // Visits samples in interleaved passes, so stopping early still leaves points spread over the
  // file: 16 samples go 0, 8, 4, 12, 2, 10 and so on.
  static const std::uint64_t passes[] = {0, 4, 2, 6, 1, 5, 3, 7};
  if (auto* seq = std::get_if<SequentialPlan>(&plan)) {
    rp.expected = std::max<std::uint64_t>(1, h.points);
    samples.positions.reserve(ceil_div(h.points, seq->stride));
    if (!seek(0)) return std::unexpected(load("cannot seek to the point records"));
    if (auto r = read_points(f.get(), h, h.points, seq->stride, samples, rp); !r) return std::unexpected(r.error());
  } else if (auto* each = std::get_if<SeekEachPlan>(&plan)) {
    std::uint64_t count = ceil_div(h.points, each->stride);
    rp.expected = std::max<std::uint64_t>(1, count);
    samples.positions.reserve(count);
    for (std::uint64_t o : passes) {
      for (std::uint64_t k = o; k < count && !rp.out_of_time; k += 8) {
        if (!seek(k * each->stride)) return std::unexpected(load("cannot seek to point " + std::to_string(k * each->stride)));
        if (auto r = read_points(f.get(), h, 1, 1, samples, rp); !r) return std::unexpected(r.error());
      }
    }
  }
  if (progress) progress->report_progress(ConversionStage::Load, 1.0f);
  if (read_done) *read_done = std::chrono::steady_clock::now();
  if (samples.positions.empty()) return std::unexpected(ConvertError{ConvertError::Kind::NoTriangleGeometry, {}});

  double lo[3], hi[3];
  bool header_bounds = true;
  bool all_zero = true;
  for (int i = 0; i < 3; ++i) {
    header_bounds &= std::isfinite(h.min[i]) && std::isfinite(h.max[i]) && h.min[i] <= h.max[i];
    all_zero &= h.min[i] == 0 && h.max[i] == 0;
  }
  // Bounds of nothing but zeros count as not filled in.
  header_bounds &= !all_zero;
  if (header_bounds) {
    for (int i = 0; i < 3; ++i) {
      // Header bounds are used only if the first sample lies within them, give or take a tolerance
      // that grows with the coordinates: 0.500001 at 500000. A NaN sample fails the test.
      double t = (std::max(std::abs(h.min[i]), std::abs(h.max[i])) + 1) * 1e-6;
      double v = samples.positions[0][i];
      if (!(h.min[i] - t <= v && v <= h.max[i] + t)) header_bounds = false;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (header_bounds) {
      lo[i] = h.min[i];
      hi[i] = h.max[i];
      continue;
    }
    lo[i] = INFINITY;
    hi[i] = -INFINITY;
    for (const auto& p : samples.positions) {
      if (std::isnan(p[i])) continue;
      lo[i] = std::min(lo[i], p[i]);
      hi[i] = std::max(hi[i], p[i]);
    }
  }
  double c[3];
  // The centre is subtracted in double before narrowing: near 500000 a float only resolves steps
  // of about 0.03.
  for (int i = 0; i < 3; ++i) c[i] = (lo[i] + hi[i]) / 2;

  std::vector<float> positions;
  positions.reserve(samples.positions.size() * 3);
  for (const auto& p : samples.positions) {
    positions.push_back(float(p[0] - c[0]));
    positions.push_back(float(p[2] - c[2]));
    // LAS has Z up and glTF has Y up, so an offset of (1, 2, 3) becomes (1, 3, -2).
    positions.push_back(float(-(p[1] - c[1])));
  }
  std::vector<std::uint8_t> rgba;
  rgba.reserve(samples.positions.size() * 4);
  std::uint16_t m = 0;
  // The largest channel decides for the whole cloud: below 256 the values are already 8-bit,
  // otherwise the high byte is kept, 65280 becoming 255. If it is 0 the colours are dropped for
  // the height ramp.
  for (const auto& col : samples.colours) m = std::max({m, col[0], col[1], col[2]});
  if (!samples.colours.empty() && m != 0) {
    for (const auto& col : samples.colours) {
      for (int k = 0; k < 3; ++k) rgba.push_back(m < 256 ? static_cast<std::uint8_t>(col[k]) : static_cast<std::uint8_t>(col[k] >> 8));
      rgba.push_back(255);
    }
  } else {
    double zmin = INFINITY, zmax = -INFINITY;
    for (const auto& p : samples.positions) {
      zmin = std::min(zmin, p[2]);
      zmax = std::max(zmax, p[2]);
    }
    double range = zmax - zmin;
    for (const auto& p : samples.positions) {
      // Infinite coordinates make the height NaN; casting that to a byte is undefined.
      double h = range > 0 ? (p[2] - zmin) / range : 0.5;
      auto col = ramp(std::isnan(h) ? 0.5 : h);
      rgba.insert(rgba.end(), {col[0], col[1], col[2], 255});
    }
  }
  GltfDocument doc;
  std::string name = input.stem().string();
  // The name goes into JSON, which must be UTF-8.
  if (!valid_utf8(name)) name = "points";
  Json attrs = Json::object();
  attrs["POSITION"] = push_float_accessor(doc, positions, 3, "VEC3", true, true);
  attrs["COLOR_0"] = push_rgba8_accessor(doc, rgba);
  Json prim = Json::object();
  prim["attributes"] = std::move(attrs);
  // Mode 0 is POINTS in glTF.
  prim["mode"] = 0u;
  doc.meshes.push_back(Json{{"name", name}, {"primitives", Json::array({prim})}});
  doc.nodes.push_back(Json{{"name", name}, {"mesh", 0u}});
  doc.scene_nodes.push_back(0);
  return doc;
}

}  // namespace tw2::convert3d
