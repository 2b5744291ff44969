#include "tw2/convert3d/probes.hpp"

#include <assimp/material.h>
#include <assimp/scene.h>

#include <cstring>
#include <fstream>
#include <set>

#include "tw2/convert3d/gltf_document.hpp"
#include "tw2/convert3d/gltf_repack.hpp"
#include "tw2/convert3d/scene.hpp"
#include "tw2/convert3d/simple_mesh.hpp"

#include "file_extension.hpp"

namespace tw2::convert3d {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}

bool index_in(const Json& obj, const char* key, const Json& root, const char* list) {
  if (!obj.contains(key)) return true;
  const Json& v = obj[key];
  return v.is_number_unsigned() && root.contains(list) && root[list].is_array() && v.get<std::uint64_t>() < root[list].size();
}

// Document facts; nothing when the references the counts rely on are broken.
std::optional<ModelStats> gltf_stats(const Json& root, std::span<const std::uint8_t>, const std::optional<fs::path>& base) {
  if (!root.is_object()) return std::nullopt;
  const Json empty = Json::array();
  const Json& accessors = root.contains("accessors") ? root["accessors"] : empty;
  const Json& views = root.contains("bufferViews") ? root["bufferViews"] : empty;
  if (!accessors.is_array() || !views.is_array()) return std::nullopt;
  for (const auto& a : accessors)
    if (!a.is_object() || !a.contains("count") || !a["count"].is_number_unsigned() || !index_in(a, "bufferView", root, "bufferViews"))
      return std::nullopt;
  ModelStats s;
  auto count_of = [&](const Json& v) -> std::optional<std::uint64_t> {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() >= accessors.size()) return std::nullopt;
    return accessors[v.get<std::size_t>()]["count"].get<std::uint64_t>();
  };
  if (root.contains("meshes")) {
    if (!root["meshes"].is_array()) return std::nullopt;
    for (const auto& m : root["meshes"]) {
      if (!m.is_object() || !m.contains("primitives") || !m["primitives"].is_array()) return std::nullopt;
      for (const auto& p : m["primitives"]) {
        if (!p.is_object() || !p.contains("attributes") || !p["attributes"].is_object()) return std::nullopt;
        std::uint64_t c = 0;
        if (p["attributes"].contains("POSITION")) {
          auto n = count_of(p["attributes"]["POSITION"]);
          if (!n) return std::nullopt;
          c = *n;
        }
        std::uint64_t d = c;
        if (p.contains("indices")) {
          auto n = count_of(p["indices"]);
          if (!n) return std::nullopt;
          d = *n;
        }
        std::uint64_t mode = p.contains("mode") && p["mode"].is_number_unsigned() ? p["mode"].get<std::uint64_t>() : 4;
        std::uint64_t t = mode == 4 ? d / 3 : (mode == 5 || mode == 6) ? (d < 2 ? 0 : d - 2) : 0;
        s.vertices += c;
        s.triangles += t;
      }
    }
  }
  if (root.contains("images") && root["images"].is_array()) {
    for (const auto& img : root["images"]) {
      if (!img.is_object()) continue;
      if (img.contains("bufferView")) {
        if (!index_in(img, "bufferView", root, "bufferViews")) return std::nullopt;
        const Json& v = views[img["bufferView"].get<std::size_t>()];
        if (v.contains("byteLength") && v["byteLength"].is_number_unsigned()) s.texture_bytes += v["byteLength"].get<std::uint64_t>();
      } else if (img.contains("uri") && img["uri"].is_string()) {
        std::string uri = img["uri"].get<std::string>();
        auto at = uri.find("base64,");
        if (at != std::string::npos) {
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
  try {
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "glTF", 4) == 0) {
      if (bytes.size() < 20) return std::nullopt;
      std::uint32_t j;
      std::memcpy(&j, bytes.data() + 12, 4);
      if (j > bytes.size() - 20) return std::nullopt;
      Json root = Json::parse(bytes.begin() + 20, bytes.begin() + 20 + j);
      return gltf_stats(root, {}, base);
    }
    return gltf_stats(Json::parse(bytes.begin(), bytes.end()), {}, base);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::optional<ModelStats> scene_stats(const fs::path& path) {
  auto loaded = load_scene(path, nullptr);
  if (!loaded) return std::nullopt;
  const aiScene& sc = loaded->scene();
  ModelStats s;
  for (unsigned i = 0; i < sc.mNumMeshes; ++i) {
    s.vertices += sc.mMeshes[i]->mNumVertices;
    if (sc.mMeshes[i]->mPrimitiveTypes & aiPrimitiveType_TRIANGLE) s.triangles += sc.mMeshes[i]->mNumFaces;
  }
  fs::path base = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::set<std::string> seen;
  for (unsigned mi = 0; mi < sc.mNumMaterials; ++mi) {
    const aiMaterial& m = *sc.mMaterials[mi];
    for (int type = aiTextureType_NONE; type <= aiTextureType_TRANSMISSION; ++type) {
      for (unsigned k = 0; k < m.GetTextureCount(static_cast<aiTextureType>(type)); ++k) {
        aiString name;
        if (m.GetTexture(static_cast<aiTextureType>(type), k, &name) != AI_SUCCESS) continue;
        std::string key = name.C_Str();
        if (!key.empty() && !seen.insert(key).second) continue;  // each file counted once
        if (const aiTexture* t = sc.GetEmbeddedTexture(name.C_Str())) {
          s.texture_bytes += t->mHeight == 0 ? t->mWidth : std::uint64_t{t->mWidth} * t->mHeight * 4;
          continue;
        }
        std::string slashed = key;
        for (char& c : slashed)
          if (c == '\\') c = '/';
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
  std::ifstream in(path, std::ios::binary);
  std::uint8_t h[375] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  std::size_t got = static_cast<std::size_t>(in.gcount());
  if (got < 227 || std::memcmp(h, "LASF", 4) != 0) return std::nullopt;
  std::uint32_t legacy;
  std::memcpy(&legacy, h + 107, 4);
  if (legacy != 0) return legacy;
  std::uint16_t header_size;
  std::memcpy(&header_size, h + 94, 2);
  if (h[24] == 1 && h[25] >= 4 && header_size >= 375 && got >= 255) {
    std::uint64_t wide;
    std::memcpy(&wide, h + 247, 8);
    return wide;
  }
  return 0;
}

}  // namespace tw2::convert3d
