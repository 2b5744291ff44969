/*
 * Renders 3D models and OpenVDB volumes to a WebP thumbnail and adds model statistics where they
 * can be read. Ordinary models are first converted to glTF where needed, checked, and then drawn
 * by a worker pool, with a single f3d run as the fallback. Volumes take their own path: the header
 * is parsed here to choose a grid and the f3d options, and f3d is run directly. Source, converted
 * model and picture share one extraction folder for the length of a call. The picture is decoded
 * and encoded again at the end on both paths.
 */
#include "tw2/file_metadata/extractors/model_3d.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "tw2/convert3d/convert.hpp"
#include "tw2/convert3d/gltf_document.hpp"
#include "tw2/convert3d/probes.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "tw2/file_metadata/worker/tool_runner.hpp"

namespace tw2::file_metadata {

namespace fs = std::filesystem;

// Carries source, output, size and lighting, with no room for further renderer options; that is
// why volumes do not go through the pool.
std::expected<void, ExtractError> render_model_request(ThumbnailWorkerPool& pool, const fs::path& source,
                                                       const fs::path& output, std::uint32_t size,
                                                       const std::optional<fs::path>& environment_map) {
  nlohmann::ordered_json request;
  request["src"] = source.string();
  request["out"] = output.string();
  request["size"] = size;
  if (environment_map) request["hdri"] = environment_map->string();
  return pool.render(std::move(request), output, kModelRenderTimeout);
}

// The map is optional: without it the callers leave out the lighting argument and still render.
std::optional<fs::path> find_environment_map(const fs::path& tools_folder) {
  const fs::path map = tools_folder / "venice_sunset_1k.hdr";
  // With an error code, exists() does not throw on an unreadable folder; the map then counts as
  // absent.
  std::error_code ec;
  if (fs::exists(map, ec)) return map;
  return std::nullopt;
}

// Common argument list for models and volumes. The picture is square, `size` by `size`, and
// extract_volume appends its own options behind these.
std::vector<std::string> f3d_arguments(const fs::path& input, const fs::path& output, std::uint32_t size,
                                       const std::optional<fs::path>& environment_map) {
  std::vector<std::string> args = {input.string(),
                                   "--output=" + output.string(),
                                   "--resolution=" + std::to_string(size) + "," + std::to_string(size),
                                   "--filename=false",
                                   "--hdri-filename=false",
                                   "--grid=false",
                                   "--axis=false",
                                   "--hdri-ambient",
                                   "--ambient-occlusion",
                                   "--anti-aliasing",
                                   "--tone-mapping",
                                   "--camera-azimuth-angle=20",
                                   "--camera-elevation-angle=20"};
  if (environment_map) args.push_back("--hdri-file=" + environment_map->string());
  return args;
}

// --- the OpenVDB header ---------------------------------------------------------

namespace {

// Limits both metadata entries and grids. The counts come from the file, and this keeps a damaged
// one from driving a very long loop.
constexpr std::uint32_t kVdbMaxCount = 4096;

// Reads little-endian values and length-prefixed strings; every read checks
// the remaining length first.
class VdbCursor {
 public:
  explicit VdbCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t at() const { return at_; }
  std::size_t size() const { return bytes_.size(); }
  // Does not check its target. The position must stay within the size, or the unsigned "remaining"
  // subtractions in the reads would wrap to a huge number and let them through.
  void seek(std::size_t to) { at_ = to; }
  std::expected<void, std::string> skip(std::size_t n) {
    if (bytes_.size() - at_ < n) return std::unexpected(std::string("truncated"));
    at_ += n;
    return {};
  }
  // Puts the value together byte by byte, so neither the alignment of the data nor the machine's
  // byte order matters: 20 42 44 56 read as 32 bits gives 0x56444220.
  template <class T>
  std::expected<T, std::string> read() {
    if (bytes_.size() - at_ < sizeof(T)) return std::unexpected(std::string("truncated"));
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      v |= static_cast<T>(static_cast<std::make_unsigned_t<T>>(bytes_[at_ + i]) << (8 * i));
    at_ += sizeof(T);
    return v;
  }
  std::expected<std::string, std::string> text() {
    auto n = read<std::uint32_t>();
    if (!n) return std::unexpected(n.error());
    // Compared before the string is built, so a declared length of 4 GB in a small file fails here
    // instead of allocating.
    if (bytes_.size() - at_ < *n) return std::unexpected(std::string("truncated"));
    std::string out(reinterpret_cast<const char*>(bytes_.data() + at_), *n);
    at_ += *n;
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// What is kept of a grid's metadata. The bounding box corners are separate optionals because they
// arrive as independent entries and one may be missing.
struct VdbMeta {
  VdbGridClass grid_class = VdbGridClass::Other;
  std::optional<std::array<std::int32_t, 3>> min, max;
};

std::string lower_trimmed(std::string s) {
  const auto b = s.find_first_not_of(" \t\n\r\f");
  if (b == std::string::npos) return {};
  s = s.substr(b, s.find_last_not_of(" \t\n\r\f") - b + 1);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Each entry is three length-prefixed strings: name, type and value. Entries of no interest need
// no knowledge of their type, since reading the value already moves past them. If a name is
// repeated, the last one wins.
std::expected<VdbMeta, std::string> read_vdb_metadata(VdbCursor& in) {
  auto count = in.read<std::uint32_t>();
  if (!count) return std::unexpected(count.error());
  if (*count > kVdbMaxCount) return std::unexpected(std::string("too many metadata entries"));
  VdbMeta meta;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = in.text();
    if (!name) return std::unexpected(name.error());
    auto type = in.text();
    if (!type) return std::unexpected(type.error());
    auto value = in.text();
    if (!value) return std::unexpected(value.error());
    if (*name == "class" && *type == "string") {
      const std::string c = lower_trimmed(*value);
      meta.grid_class = c == "fog volume" ? VdbGridClass::FogVolume
                        : c == "level set" ? VdbGridClass::LevelSet
                                           : VdbGridClass::Other;
    } else if ((*name == "file_bbox_min" || *name == "file_bbox_max") && *type == "vec3i") {
      // Three 32-bit integers; the loop below indexes all 12 bytes without a further check.
      if (value->size() != 12) return std::unexpected(std::string("vec3i metadata has the wrong size"));
      std::array<std::int32_t, 3> v{};
      for (int k = 0; k < 3; ++k) {
        std::uint32_t u = 0;
        // The cast to an unsigned byte stops sign extension, where a byte such as 0xFF would
        // otherwise fill the higher bits too. Four bytes of FF come out as -1.
        for (int b = 0; b < 4; ++b) u |= std::uint32_t{static_cast<std::uint8_t>((*value)[k * 4 + b])} << (8 * b);
        v[k] = static_cast<std::int32_t>(u);
      }
      (*name == "file_bbox_min" ? meta.min : meta.max) = v;
    }
  }
  return meta;
}

}  // namespace

// Lists the grids from their descriptors and metadata without reading voxel data. Any
// inconsistency rejects the whole file, including grids already read.
std::expected<std::vector<VdbGridInfo>, std::string> read_vdb_grids(std::span<const std::uint8_t> bytes) {
  // Covers the fixed part of the header. The two dereferenced reads, the flag at byte 20 and the
  // jump to 57 all rely on this test.
  if (bytes.size() < 57) return std::unexpected(std::string("truncated"));
  VdbCursor in(bytes);
  if (*in.read<std::uint64_t>() != 0x56444220ull) return std::unexpected(std::string("not an OpenVDB file"));
  if (*in.read<std::uint32_t>() < 222) return std::unexpected(std::string("unsupported version"));
  in.seek(20);
  const bool offsets = bytes[20] != 0;
  in.seek(57);
  if (auto file_meta = read_vdb_metadata(in); !file_meta) return std::unexpected(file_meta.error());
  auto count = in.read<std::uint32_t>();
  if (!count) return std::unexpected(count.error());
  if (*count > kVdbMaxCount) return std::unexpected(std::string("too many grids"));
  std::vector<VdbGridInfo> grids;
  // The stored end position is what leads to the next grid. Without offsets the first grid's size
  // is unknown, so reading stops after it.
  const std::uint32_t to_read = offsets ? *count : std::min<std::uint32_t>(*count, 1);
  for (std::uint32_t i = 0; i < to_read; ++i) {
    VdbGridInfo grid;
    auto name = in.text();
    if (!name) return std::unexpected(name.error());
    auto type = in.text();
    if (!type) return std::unexpected(type.error());
    auto parent = in.text();
    if (!parent) return std::unexpected(parent.error());
    auto start = in.read<std::int64_t>();
    auto block = in.read<std::int64_t>();
    auto end = in.read<std::int64_t>();
    // The three reads are tested together; once one has failed, none of the values is used.
    if (!start || !block || !end) return std::unexpected(std::string("truncated"));
    if (offsets) {
      const auto size = static_cast<std::int64_t>(bytes.size());
      // Start may not lie before the end of this descriptor, nor end before start or past the
      // file. This keeps the cursor inside the data and makes each round move forward, so grids
      // cannot point back at each other in a loop.
      if (*start < static_cast<std::int64_t>(in.at()) || *start > size || *end < *start || *end > size)
        return std::unexpected(std::string("grid position out of range"));
      in.seek(static_cast<std::size_t>(*start));
    }
    if (auto skipped = in.skip(4); !skipped) return std::unexpected(skipped.error());
    auto meta = read_vdb_metadata(in);
    if (!meta) return std::unexpected(meta.error());
    grid.name = std::move(*name);
    grid.type = std::move(*type);
    grid.grid_class = meta->grid_class;
    // Half a box is no use for counting voxels, so both corners are required.
    if (meta->min && meta->max) grid.bbox = std::pair{*meta->min, *meta->max};
    grids.push_back(std::move(grid));
    // Passes over the voxel data to the next descriptor; `end` was checked against the file size
    // above.
    if (offsets) in.seek(static_cast<std::size_t>(*end));
  }
  return grids;
}

// Chooses one grid and builds the f3d options for it. Level sets come first, then a grid named
// "density", then the first float or double tree. Returns nothing if no grid fits, and the caller
// then produces no thumbnail.
std::optional<std::vector<std::string>> vdb_volume_options(const std::vector<VdbGridInfo>& grids) {
  // Points into `grids`, which is not changed while the pointer is in use.
  const VdbGridInfo* chosen = nullptr;
  std::vector<std::string> grid_options;
  for (const auto& g : grids)
    if (g.grid_class == VdbGridClass::LevelSet) {
      chosen = &g;
      grid_options = {"--volume-inverse"};
      break;
    }
  const std::vector<std::string> density_options = {"--volume-inverse=false", "--colormap=0,1,1,1,1,1,1,1"};
  if (!chosen)
    for (const auto& g : grids)
      if (g.name == "density") {
        chosen = &g;
        grid_options = density_options;
        break;
      }
  if (!chosen)
    for (const auto& g : grids)
      if (g.type.starts_with("Tree_float") || g.type.starts_with("Tree_double")) {
        chosen = &g;
        grid_options = density_options;
        break;
      }
  if (!chosen) return std::nullopt;
  // Used when the grid has no bounding box or an inverted one.
  double factor = 0.25;
  if (chosen->bbox) {
    const auto& [lo, hi] = *chosen->bbox;
    bool valid = true;
    std::uint64_t voxels = 1;
    for (int k = 0; k < 3 && valid; ++k) {
      if (hi[k] < lo[k]) {
        valid = false;
        break;
      }
      // Both corners belong to the box, hence the + 1: from 0 to 999 is 1000 voxels. Widening to
      // 64 bits first keeps the difference of two extreme 32-bit values from overflowing.
      const std::uint64_t side = static_cast<std::uint64_t>(std::int64_t{hi[k]} - lo[k] + 1);
      // Sticks at the largest value instead of wrapping, since a wrapped product could make an
      // enormous box look small and be loaded at full resolution.
      voxels = side != 0 && voxels > std::numeric_limits<std::uint64_t>::max() / side
                   ? std::numeric_limits<std::uint64_t>::max()
                   : voxels * side;
    }
    // Aims at about four million voxels; the cube root spreads the reduction over three axes. A
    // box of 1000 per side has 10^9 voxels, giving cbrt(0.004), about 0.159. One of 100 per side
    // gives 1.587, held at 1.0 so that nothing is scaled up.
    if (valid) factor = std::clamp(std::cbrt(4'000'000.0 / static_cast<double>(voxels)), 0.05, 1.0);
  }
  std::vector<std::string> out = {"--volume"};
  out.insert(out.end(), grid_options.begin(), grid_options.end());
  // An unnamed grid cannot be selected by name, so the renderer is left to its default.
  if (!chosen->name.empty()) out.push_back("--coloring-array=" + chosen->name);
  out.push_back("-D");
  // Locale-free: under a comma locale the tool would get "0,500".
  char text[32];
  // The factor lies between 0.05 and 1.0, so the text is five characters, such as "0.250".
  const auto written = std::to_chars(text, text + sizeof text, factor, std::chars_format::fixed, 3);
  out.push_back("VDB.downsampling_factor=" + std::string(text, written.ec == std::errc() ? written.ptr : text));
  return out;
}

// --- the extractor -----------------------------------------------------------------

std::vector<std::string> Model3dExtractor::extensions() const {
  return {"obj", "fbx", "glb", "gltf", "usd", "usda", "usdc", "usdz", "stl", "ply",
          "step", "stp", "iges", "abc", "3ds", "dae", "3mf", "las", "laz"};
}

namespace {

// The cast to unsigned char is required, as tolower is undefined for negative values other than
// EOF.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::expected<std::vector<std::uint8_t>, ExtractError> read_rendering(const fs::path& file) {
  // A folder left at the output path would open, then throw on the first read.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec))
    return std::unexpected(
        ExtractError::io("cannot read " + file.string() + ": " + (ec ? ec.message() : "not a regular file")));
  // Cleared so that the message does not quote an error left over from an earlier call; if the
  // open sets none, EIO is named instead.
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::unexpected(
        ExtractError::io("cannot read " + file.string() + ": " + std::strerror(errno ? errno : EIO)));
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Returns a thumbnail with optional statistics. Most failures are errors, but a point cloud that
// cannot be converted gives an empty success.
ExtractResult Model3dExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                        std::optional<std::string_view> extension,
                                        std::optional<std::string_view> path) const {
  const std::string ext = extension ? ascii_lower(*extension) : std::string();
  // Volumes branch off before anything is written to disk, as their header may show that there is
  // nothing to draw.
  if (ext == "vdb") return extract_volume(content, edge, path);
  // Everything this call writes lives below this folder, so the object has to stay in scope until
  // the picture has been read and the source probed.
  auto folder = ExtractionFolder::create();
  if (!folder) return std::unexpected(folder.error());
  auto source = folder->source(path, content, extension ? *extension : std::string_view());
  if (!source) return std::unexpected(source.error());
  // Starts as the source and is replaced by the converted file where a conversion succeeds.
  // `source` itself is kept, because the statistics at the end describe the given model.
  fs::path render_source = *source;
  bool point_cloud = false;
  const fs::path converted = folder->path() / "converted.glb";
  convert3d::ConvertOptions options;
  options.preview_adjustments = true;
  if (ext == "gltf" || ext == "fbx" || ext == "obj") {
    // A failed conversion is tolerated except for a reference outside the folder; otherwise the
    // renderer gets the original file.
    auto made = convert3d::convert_to_gltf(*source, converted, options, nullptr);
    if (made)
      render_source = converted;
    // The renderer resolves the model's references itself and would draw the
    // file the converter refused.
    else if (made.error().kind == convert3d::ConvertError::Kind::OutsideFolder)
      return std::unexpected(ExtractError::failed(made.error().text()));
  } else if (ext == "las" || ext == "laz") {
    // The four-byte signature is tested first, which spares files that merely carry the extension
    // a conversion attempt. There is no fallback to the original here, unlike for the mesh formats
    // above.
    const bool lasf = content.size() >= 4 && std::memcmp(content.data(), "LASF", 4) == 0;
    if (!lasf || !convert3d::convert_to_gltf(*source, converted, options, nullptr)) return ExtractOutput{};
    render_source = converted;
    point_cloud = true;
  }
  // Both renderers trust a glTF document: on a node loop, a very deep chain or
  // an accessor longer than its buffer they crash, on a node under several
  // parents they run until their time limit, the worker's and then f3d's.
  if (auto trees = convert3d::check_gltf_file(render_source); !trees)
    return std::unexpected(ExtractError::failed(trees.error().text()));
  const fs::path output = folder->path() / "thumbnail.png";
  const auto environment = find_environment_map(tools_folder_);
  // False both without a pool and after a failed request. The reason for a pool failure is not
  // passed on, as the single run below gets its chance first.
  bool rendered = pool_ && render_model_request(*pool_, render_source, output, edge, environment);
  if (!rendered) {
    // Writes to the same output path, so the reading step does not need to know which renderer
    // succeeded. An error here ends the call.
    auto once = run_tool_once(tools_folder_, "f3d", f3d_arguments(render_source, output, edge, environment), output,
                              kModelRenderTimeout);
    if (!once) return std::unexpected(once.error());
  }
  auto bytes = read_rendering(output);
  if (!bytes) return std::unexpected(bytes.error());
  auto picture = decode_rendered_picture(*bytes);
  if (!picture) return std::unexpected(ExtractError::failed("image " + picture.error()));
  auto thumbnail = encode_thumbnail_webp(*picture, edge);
  if (!thumbnail) return std::unexpected(ExtractError::failed(thumbnail.error()));
  ExtractOutput out;
  out.thumbnail = std::move(*thumbnail);
  if (point_cloud) {
    // Statistics are an extra: if probing fails, the thumbnail is returned without metadata.
    if (auto points = convert3d::probe_point_count(*source)) out.metadata = nlohmann::json{{"points", *points}};
  } else if (auto stats = convert3d::probe_model_stats(*source)) {
    nlohmann::json meta = nlohmann::json::object();
    meta["polygons"] = stats->triangles;
    meta["vertices"] = stats->vertices;
    meta["texture_bytes"] = stats->texture_bytes;
    out.metadata = std::move(meta);
  }
  return out;
}

// Draws a volume with one f3d run and returns no metadata. Content that cannot be parsed, drawn or
// decoded gives an empty success, whereas trouble with the folder, reading the output or encoding
// is an error.
ExtractResult Model3dExtractor::extract_volume(std::span<const std::uint8_t> content, std::uint32_t edge,
                                               std::optional<std::string_view> path) const {
  auto grids = read_vdb_grids(content);
  if (!grids) return ExtractOutput{};
  // Decided before the folder is created, so a file with no drawable grid costs no disk work.
  auto volume = vdb_volume_options(*grids);
  if (!volume) return ExtractOutput{};
  auto folder = ExtractionFolder::create();
  if (!folder) return std::unexpected(folder.error());
  auto source = folder->source(path, content, "vdb");
  if (!source) return std::unexpected(source.error());
  const fs::path output = folder->path() / "thumbnail.png";
  auto args = f3d_arguments(*source, output, edge, find_environment_map(tools_folder_));
  // Volume options go after the common ones, which already carry input, output and size.
  args.insert(args.end(), volume->begin(), volume->end());
  // The reason for a failed run is dropped here; extract, by contrast, returns it to the caller.
  if (!run_tool_once(tools_folder_, "f3d", args, output, kModelRenderTimeout)) return ExtractOutput{};
  auto bytes = read_rendering(output);
  if (!bytes) return std::unexpected(bytes.error());
  auto picture = decode_rendered_picture(*bytes);
  if (!picture) return ExtractOutput{};
  auto thumbnail = encode_thumbnail_webp(*picture, edge);
  if (!thumbnail) return std::unexpected(ExtractError::failed(thumbnail.error()));
  ExtractOutput out;
  out.thumbnail = std::move(*thumbnail);
  return out;
}

}  // namespace tw2::file_metadata
