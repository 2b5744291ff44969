/*
 * Estimates how heavy a model or point cloud is without converting it. The file's extension picks
 * the route: glTF is counted from its parsed JSON alone, FBX and OBJ go through the scene loader,
 * STL and PLY through the mesh readers, and LAS or LAZ is answered from the header. An empty
 * result means the file could not be read or its kind is not handled, which differs from a count
 * of zero.
 */
#include "tw2/convert3d/probes.hpp"

#include <assimp/material.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "tw2/convert3d/gltf_document.hpp"
#include "tw2/convert3d/gltf_repack.hpp"
#include "tw2/convert3d/scene.hpp"
#include "tw2/convert3d/simple_mesh.hpp"

#include "file_extension.hpp"
#include "path_nul.hpp"
#include "regular_file.hpp"

namespace tw2::convert3d {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}

// A document's counts are whatever it claims, up to 2^64 - 1 each: a sum of
// them stops at the top instead of wrapping round to a small model.
void add_capped(std::uint64_t& total, std::uint64_t n) {
  // The room left is compared before adding, since the sum itself could wrap: with the total 1
  // below the maximum and n = 5, 5 > 1 gives the maximum.
  total = n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + n;
}

// Counts of a validated document: every index below is in range and every
// required member present.
ModelStats gltf_stats(const Json& root, const std::optional<fs::path>& base) {
  ModelStats s;
  // Indexing a const Json by a missing key is undefined, so a document without accessors gets this
  // empty array, which has to outlive the reference below.
  const Json empty = Json::array();
  const Json& accessors = root.contains("accessors") ? root["accessors"] : empty;
  auto count_of = [&](const Json& index) { return accessors[index.get<std::size_t>()]["count"].get<std::uint64_t>(); };
  if (root.contains("meshes")) {
    for (const auto& m : root["meshes"]) {
      for (const auto& p : m["primitives"]) {
        const Json& attributes = p["attributes"];
        const std::uint64_t c = attributes.contains("POSITION") ? count_of(attributes["POSITION"]) : 0;
        // Without indices the vertices are drawn in order, so their own count decides the
        // triangles.
        const std::uint64_t d = p.contains("indices") ? count_of(p["indices"]) : c;
        const std::uint64_t mode = p.value("mode", std::uint64_t{4});
        // Mode 4 is a triangle list, 5 a strip and 6 a fan: 6 indices make 2 triangles as a list
        // but 4 as a strip or fan. The d < 2 test keeps the unsigned subtraction from wrapping;
        // points and lines give 0.
        std::uint64_t t = mode == 4 ? d / 3 : (mode == 5 || mode == 6) ? (d < 2 ? 0 : d - 2) : 0;
        // Counted per primitive: two primitives sharing one accessor of 100 positions add 200.
        add_capped(s.vertices, c);
        add_capped(s.triangles, t);
      }
    }
  }
  if (root.contains("images")) {
    for (const auto& img : root["images"]) {
      if (img.contains("bufferView")) {
        const Json& v = root["bufferViews"][img["bufferView"].get<std::size_t>()];
        add_capped(s.texture_bytes, v["byteLength"].get<std::uint64_t>());
      } else {
        std::string uri = img["uri"].get<std::string>();
        auto at = uri.find("base64,");
        if (at != std::string::npos) {
          // Four base64 characters carry three bytes, and 7 is the length of "base64,". For
          // "data:image/png;base64,AAAA", (26 - 15 - 7) / 4 = 1 group, so 3 bytes; padding
          // characters count like data.
          s.texture_bytes += 3 * ((uri.size() - at - 7) / 4);
        } else if (base) {
          // Only files inside the model's folder are looked at.
          if (auto inside = confined_path(*base, uri))
            if (auto n = size_of(*inside)) s.texture_bytes += *n;
        }
      }
    }
  }
  return s;
}

std::optional<ModelStats> parse_gltf_bytes(const std::vector<std::uint8_t>& bytes, const std::optional<fs::path>& base) {
  std::span<const std::uint8_t> json(bytes);
  // The content decides here, not the extension: binary glTF starts with this magic and only its
  // JSON chunk is parsed.
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), "glTF", 4) == 0) {
    auto chunk = glb_json_chunk(bytes);
    if (!chunk) return std::nullopt;
    json = *chunk;
  }
  Json root;
  try {
    root = Json::parse(json.begin(), json.end());
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  // Must come before gltf_stats, which indexes arrays and reads members without checks of its own.
  if (!validate_gltf(root)) return std::nullopt;
  return gltf_stats(root, base);
}

std::optional<ModelStats> scene_stats(const fs::path& path) {
  auto loaded = load_scene(path, nullptr);
  if (!loaded) return std::nullopt;
  const aiScene& sc = loaded->scene();
  ModelStats s;
  for (unsigned i = 0; i < sc.mNumMeshes; ++i) {
    s.vertices += sc.mMeshes[i]->mNumVertices;
    // A mesh of points or lines alone adds its vertices but no triangles.
    if (sc.mMeshes[i]->mPrimitiveTypes & aiPrimitiveType_TRIANGLE) s.triangles += sc.mMeshes[i]->mNumFaces;
  }
  // A bare file name has an empty parent, so its textures are looked for in the current folder.
  fs::path base = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::set<std::string> seen;
  for (unsigned mi = 0; mi < sc.mNumMaterials; ++mi) {
    const aiMaterial& m = *sc.mMaterials[mi];
    for (int type = aiTextureType_NONE; type <= aiTextureType_TRANSMISSION; ++type) {
      for (unsigned k = 0; k < m.GetTextureCount(static_cast<aiTextureType>(type)); ++k) {
        aiString name;
        if (m.GetTexture(static_cast<aiTextureType>(type), k, &name) != AI_SUCCESS) continue;
        std::string key = name.C_Str();
        // The set spans all materials and texture types. A name enters it before it is resolved,
        // so one that is not found is not tried again.
        if (!key.empty() && !seen.insert(key).second) continue;  // each file counted once
        if (const aiTexture* t = sc.GetEmbeddedTexture(name.C_Str())) {
          // Height 0 marks a compressed image whose width is its size in bytes; otherwise these
          // are texels of 4 bytes. Widening first matters: 32768 x 32768 x 4 is 2^32, which would
          // wrap to 0 in 32 bits.
          s.texture_bytes += t->mHeight == 0 ? t->mWidth : std::uint64_t{t->mWidth} * t->mHeight * 4;
          continue;
        }
        // A backslash is no separator on POSIX, so without this filename() would return the whole
        // of "maps\wood.png" instead of "wood.png".
        std::string slashed = key;
        for (char& c : slashed)
          if (c == '\\') c = '/';
        // The name as written is tried first, then its base name beside the model; the first with
        // a readable size ends the search, so one texture is not added twice.
        for (const fs::path& candidate : {fs::path(slashed), fs::path(slashed).filename()}) {
          if (candidate.empty()) continue;
          auto inside = confined_path(base, candidate.is_absolute() ? candidate.filename() : candidate);
          if (!inside) continue;
          if (auto n = size_of(*inside)) {
            s.texture_bytes += *n;
            break;
          }
        }
      }
    }
  }
  return s;
}

}  // namespace

std::optional<ModelStats> probe_model_stats(const fs::path& path) {
  std::string ext = extension_lower(path);
  if (ext == "gltf") {
    auto bytes = read_whole_file(path);
    if (!bytes) return std::nullopt;
    std::optional<fs::path> base;
    if (path.has_parent_path()) base = path.parent_path();
    return parse_gltf_bytes(*bytes, base);
  }
  if (ext == "glb") {
    auto bytes = read_whole_file(path);
    if (!bytes) return std::nullopt;
    // With no folder given, an image that a .glb names by a plain file path adds no bytes.
    return parse_gltf_bytes(*bytes, std::nullopt);
  }
  if (ext == "fbx" || ext == "obj") return scene_stats(path);
  if (ext == "stl" || ext == "ply") {
    auto bytes = read_whole_file(path);
    if (!bytes) return std::nullopt;
    auto mesh = ext == "stl" ? read_stl(*bytes) : read_ply(*bytes);
    if (!mesh) return std::nullopt;
    return ModelStats{mesh->positions.size(), mesh->indices.size() / 3, 0};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> probe_point_count(const fs::path& path) {
  std::string ext = extension_lower(path);
  if (ext != "las" && ext != "laz") return std::nullopt;
  if (holds_nul(path)) return std::nullopt;
  auto opened = open_regular_file(path);
  if (!opened) return std::nullopt;
  // Takes over the closing that open_regular_file leaves to its caller, on every return below.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(*opened, &std::fclose);
  // The public header block: 227 bytes of fixed fields, 8 more from 1.3
  // (waveform data start), 140 more from 1.4 (extended records and the
  // 64-bit counts); a file cut short anywhere in it is unreadable.
  std::uint8_t h[375] = {};
  // Reads on from the current position, so each call must start where the previous one ended for h
  // to match the file's offsets.
  auto read_to = [&](std::size_t from, std::size_t to) {
    return std::fread(h + from, 1, to - from, in.get()) == to - from;
  };
  if (!read_to(0, 227) || std::memcmp(h, "LASF", 4) != 0) return std::nullopt;
  // Pairs compare major first, then minor, so 2.0 also counts as at least 1.4.
  const std::pair<int, int> version{h[24], h[25]};
  std::size_t read = 227;
  if (version >= std::pair{1, 3}) {
    if (!read_to(227, 235)) return std::nullopt;
    read = 235;
  }
  const bool large = version >= std::pair{1, 4};
  if (large) {
    if (!read_to(235, 375)) return std::nullopt;
    read = 375;
  }
  std::uint16_t header_size;
  // Copied rather than cast because the fields need not be aligned (the count below sits at offset
  // 107). LAS numbers are little-endian, and the copy relies on the host being so too.
  std::memcpy(&header_size, h + 94, 2);
  if (header_size > read) {
    std::uint8_t skipped[512];
    // Reads through the rest of a longer header to prove it is there: a declared size of 400 after
    // 375 bytes leaves 25. A seek would not do, as it can pass the end of the file without
    // failing.
    for (std::size_t rest = header_size - read; rest > 0;) {
      const std::size_t n = std::fread(skipped, 1, std::min(rest, sizeof skipped), in.get());
      if (n == 0) return std::nullopt;
      rest -= n;
    }
  }
  std::uint32_t legacy;
  std::memcpy(&legacy, h + 107, 4);
  // A nonzero 32-bit count is taken as it is. Zero is final before 1.4, meaning an empty cloud;
  // from 1.4 on it leads to the 64-bit count, which may itself be zero.
  if (legacy != 0) return legacy;
  if (!large) return 0;
  std::uint64_t wide;
  std::memcpy(&wide, h + 247, 8);
  return wide;
}

}  // namespace tw2::convert3d
