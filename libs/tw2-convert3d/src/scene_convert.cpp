#include <assimp/material.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "fnv1a.hpp"
#include "packed_maps.hpp"
#include "tw2/convert3d/gltf_repack.hpp"
#include "tw2/convert3d/scene.hpp"
#include "tw2/convert3d/simple_mesh.hpp"

namespace tw2::convert3d {

namespace fs = std::filesystem;

namespace {

struct MeshEntry {
  std::uint32_t index;
  std::vector<std::string> joints;  // bone names, the order JOINTS_0 refers to
  std::vector<const aiBone*> bones;
};

// The loader's mesh indices a node draws, in the node's order: one glTF mesh
// per distinct list.
using MeshKey = std::vector<unsigned>;

// The working state of one scene conversion.
struct FbxConversionState {
  GltfDocument& document;
  const aiScene& scene;
  const ConvertOptions& options;
  ConversionProgress* progress;
  fs::path base;
  std::uint64_t triangles_total;
  std::uint64_t triangles_done = 0;
  bool animate;
  std::unordered_map<const aiNode*, std::uint32_t> node_index;
  std::unordered_map<std::string, std::uint32_t> node_by_name;
  // Nodes given a skin: their transform is left out of the document, so
  // animating it would move nothing a reader sees the same way.
  std::unordered_set<std::uint32_t> skinned_nodes;
  std::map<MeshKey, MeshEntry> mesh_cache;
  std::unordered_map<unsigned, std::uint32_t> material_cache;
  std::map<std::string, std::uint32_t> texture_cache;  // packed-map key -> texture index
  std::unordered_map<std::uint64_t, std::uint32_t> image_by_hash;  // content hash -> image index
  std::optional<std::uint32_t> default_material;
  const PolygonEdgeLists* polygon_edges = nullptr;  // per scene mesh, when edges are asked for
  std::optional<std::uint32_t> edge_material;
};

// Without a triangle count there is no fraction to show.
void report_convert_progress(FbxConversionState& s) {
  if (!s.progress || s.triangles_total == 0) return;
  const float f = float(double(s.triangles_done) / double(s.triangles_total));
  s.progress->report_progress(ConversionStage::Convert, std::min(f, 1.0f));
}

Json vec(std::initializer_list<double> v) {
  Json a = Json::array();
  for (double d : v) a.push_back(d);
  return a;
}

// The image a glTF reader can take: PNG and JPEG bytes as they are, any other
// decodable content re-encoded as PNG; none when it does not decode.
std::optional<std::pair<std::vector<std::uint8_t>, std::string>> embeddable_image(const std::vector<std::uint8_t>& b) {
  if (b.size() >= 4 && std::memcmp(b.data(), "\x89PNG", 4) == 0) return std::pair{b, std::string("image/png")};
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8) return std::pair{b, std::string("image/jpeg")};
  auto png = reencode_as_png(b);
  if (!png) return std::nullopt;
  return std::pair{std::move(*png), std::string("image/png")};
}

// Texture bytes: embedded ("*N" or by file name) or a file inside the model's
// folder; an absolute or ".." name falls back to its base name there.
std::optional<std::pair<std::string, std::vector<std::uint8_t>>> texture_bytes(FbxConversionState& s,
                                                                               const std::string& name) {
  if (const aiTexture* t = s.scene.GetEmbeddedTexture(name.c_str())) {
    if (t->mHeight != 0) return std::nullopt;  // raw texels: no codec here to encode them
    const auto* p = reinterpret_cast<const std::uint8_t*>(t->pcData);
    return std::pair{"embedded:" + name, std::vector<std::uint8_t>(p, p + t->mWidth)};
  }
  std::string slashed = name;
  for (char& c : slashed)
    if (c == '\\') c = '/';
  fs::path p(slashed);
  for (const fs::path& candidate : {p, p.filename(), fs::path("textures") / p.filename(), fs::path("Textures") / p.filename()}) {
    if (candidate.empty()) continue;
    auto inside = confined_path(s.base, candidate);
    if (!inside) continue;
    // A pipe or device under a texture's name would block the reader or never end.
    std::error_code ec;
    if (!fs::is_regular_file(*inside, ec)) continue;
    auto bytes = read_whole_file(*inside);
    if (bytes) return std::pair{inside->string(), std::move(*bytes)};
  }
  return std::nullopt;
}

// The index of an object equal to `value` in `list`, pushing it when new.
std::uint32_t shared_entry(std::vector<Json>& list, Json value) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i] == value) return static_cast<std::uint32_t>(i);
  list.push_back(std::move(value));
  return static_cast<std::uint32_t>(list.size() - 1);
}

constexpr std::uint32_t kRepeat = 10497, kClampToEdge = 33071;

// One image per distinct content, one sampler per wrap pair and one texture
// per (image, sampler), each shared by every material that uses it. None when
// the content is no image the document can carry.
std::optional<std::uint32_t> texture_of_image(FbxConversionState& s, const std::vector<std::uint8_t>& bytes,
                                              std::uint32_t wrap_s = kRepeat, std::uint32_t wrap_t = kRepeat) {
  // Images are shared by content, whatever name reached them.
  const std::uint64_t hash = fnv1a(std::as_bytes(std::span(bytes)));
  auto image = s.image_by_hash.find(hash);
  if (image == s.image_by_hash.end()) {
    auto embedded = embeddable_image(bytes);
    if (!embedded) return std::nullopt;
    std::uint32_t view = push_buffer_view(s.document, embedded->first, false, 0);
    s.document.images.push_back(Json{{"bufferView", view}, {"mimeType", embedded->second}});
    image = s.image_by_hash.emplace(hash, static_cast<std::uint32_t>(s.document.images.size() - 1)).first;
  }
  std::uint32_t sampler = shared_entry(s.document.samplers, Json{{"wrapS", wrap_s}, {"wrapT", wrap_t}});
  return shared_entry(s.document.textures, Json{{"source", image->second}, {"sampler", sampler}});
}

struct TextureRef {
  std::uint32_t index;
  std::optional<Json> transform;  // KHR_texture_transform, when not the identity
};

// Whether the material has a texture of `type` and does not switch it off:
// PBR maps carry a "use map" flag that leaves a connected texture unused.
bool has_map(const aiMaterial& m, aiTextureType type) {
  if (m.GetTextureCount(type) == 0) return false;
  auto on = [&](const char* key, unsigned key_type, unsigned key_index) {
    float use = 1.0f;
    return m.Get(key, key_type, key_index, use) != AI_SUCCESS || use != 0.0f;
  };
  switch (type) {
    case aiTextureType_BASE_COLOR: return on(AI_MATKEY_USE_COLOR_MAP);
    case aiTextureType_METALNESS: return on(AI_MATKEY_USE_METALLIC_MAP);
    case aiTextureType_DIFFUSE_ROUGHNESS: return on(AI_MATKEY_USE_ROUGHNESS_MAP);
    case aiTextureType_EMISSION_COLOR: return on(AI_MATKEY_USE_EMISSIVE_MAP);
    case aiTextureType_AMBIENT_OCCLUSION: return on(AI_MATKEY_USE_AO_MAP);
    default: return true;
  }
}

std::optional<std::pair<std::string, std::vector<std::uint8_t>>> material_texture_bytes(FbxConversionState& s,
                                                                                        const aiMaterial& m,
                                                                                        aiTextureType type) {
  if (!has_map(m, type)) return std::nullopt;
  aiString path;
  if (m.GetTexture(type, 0, &path) != AI_SUCCESS) return std::nullopt;
  return texture_bytes(s, path.C_Str());
}

// The sampler's wrapS and wrapT for the material's texture of `type`.
std::pair<std::uint32_t, std::uint32_t> wrap_modes(const aiMaterial& m, aiTextureType type) {
  int wrap_u = aiTextureMapMode_Wrap, wrap_v = aiTextureMapMode_Wrap;
  m.Get(AI_MATKEY_MAPPINGMODE_U(type, 0), wrap_u);
  m.Get(AI_MATKEY_MAPPINGMODE_V(type, 0), wrap_v);
  auto wrap = [](int mode) { return mode == aiTextureMapMode_Clamp ? kClampToEdge : kRepeat; };
  return {wrap(wrap_u), wrap(wrap_v)};
}

std::optional<TextureRef> texture_for(FbxConversionState& s, const aiMaterial& m, aiTextureType type) {
  auto found = material_texture_bytes(s, m, type);
  if (!found) return std::nullopt;
  const auto [wrap_s, wrap_t] = wrap_modes(m, type);
  auto texture = texture_of_image(s, found->second, wrap_s, wrap_t);
  if (!texture) return std::nullopt;
  TextureRef ref{*texture, std::nullopt};
  aiUVTransform t;
  if (m.Get(AI_MATKEY_UVTRANSFORM(type, 0), t) == AI_SUCCESS) {
    const double rotation = std::atan2(std::sin(double(t.mRotation)), std::cos(double(t.mRotation)));
    const bool identity = std::fabs(t.mTranslation.x) < 1e-9 && std::fabs(t.mTranslation.y) < 1e-9 &&
                          std::fabs(rotation) < 1e-9 && std::fabs(t.mScaling.x - 1) < 1e-9 &&
                          std::fabs(t.mScaling.y - 1) < 1e-9;
    if (!identity && std::isfinite(rotation) && std::isfinite(t.mTranslation.x) && std::isfinite(t.mTranslation.y) &&
        std::isfinite(t.mScaling.x) && std::isfinite(t.mScaling.y))
      ref.transform = Json{{"offset", vec({t.mTranslation.x, t.mTranslation.y})},
                           {"rotation", rotation},
                           {"scale", vec({t.mScaling.x, t.mScaling.y})}};
  }
  return ref;
}

// A slot reads the first of its maps the material has: a later map stands in
// for an absent one, not for one whose file fails to load.
std::optional<TextureRef> first_present_texture(FbxConversionState& s, const aiMaterial& m,
                                                std::initializer_list<aiTextureType> types) {
  for (aiTextureType type : types)
    if (has_map(m, type)) return texture_for(s, m, type);
  return std::nullopt;
}

void use_extension(GltfDocument& doc, const std::string& name) {
  if (std::find(doc.extensions_used.begin(), doc.extensions_used.end(), name) == doc.extensions_used.end())
    doc.extensions_used.push_back(name);
}

// {"index": i}, with the texture transform extension when the reference has one.
Json texture_info(FbxConversionState& s, const TextureRef& ref) {
  Json info{{"index", ref.index}};
  if (ref.transform) {
    use_extension(s.document, "KHR_texture_transform");
    info["extensions"] = Json{{"KHR_texture_transform", *ref.transform}};
  }
  return info;
}

// Separate roughness and metalness maps packed into the one image glTF reads
// them from (green roughness, blue metalness).
std::optional<std::uint32_t> packed_metallic_roughness(FbxConversionState& s, const aiMaterial& m, bool& rough,
                                                       bool& metal) {
  auto rough_bytes = material_texture_bytes(s, m, aiTextureType_DIFFUSE_ROUGHNESS);
  auto metal_bytes = material_texture_bytes(s, m, aiTextureType_METALNESS);
  rough = rough_bytes.has_value(), metal = metal_bytes.has_value();
  if (!rough && !metal) return std::nullopt;
  // The packed map repeats or clamps as its roughness source does.
  const auto [wrap_s, wrap_t] = wrap_modes(m, rough ? aiTextureType_DIFFUSE_ROUGHNESS : aiTextureType_METALNESS);
  const std::string key = "packed:" + (rough ? rough_bytes->first : std::string()) + "|" +
                          (metal ? metal_bytes->first : std::string()) + "|" + std::to_string(wrap_s) + "|" +
                          std::to_string(wrap_t);
  if (auto it = s.texture_cache.find(key); it != s.texture_cache.end()) return it->second;
  std::optional<GreyMap> r, mt;
  if (rough) r = decode_grey_map(rough_bytes->second);
  if (metal) mt = decode_grey_map(metal_bytes->second);
  auto png = pack_metallic_roughness(r, mt, false);
  if (!png) return std::nullopt;
  auto texture = texture_of_image(s, *png, wrap_s, wrap_t);
  if (texture) s.texture_cache.emplace(key, *texture);
  return texture;
}

// A factor kept to 0 ... 1; NaN (which clamps to itself and is written as
// null, breaking the file) is the default.
float unit_range(float v, float fallback) { return std::isnan(v) ? fallback : std::clamp(v, 0.0f, 1.0f); }

std::uint32_t material_for(FbxConversionState& s, unsigned index) {
  if (auto it = s.material_cache.find(index); it != s.material_cache.end()) return it->second;
  const aiMaterial& m = *s.scene.mMaterials[index];
  Json mat = Json::object();
  aiString name;
  if (m.Get(AI_MATKEY_NAME, name) == AI_SUCCESS && name.length > 0) mat["name"] = name.C_Str();
  Json pbr = Json::object();
  aiColor4D base(0.8f, 0.8f, 0.8f, 1.0f);
  bool has_colour = m.Get(AI_MATKEY_BASE_COLOR, base) == AI_SUCCESS || m.Get(AI_MATKEY_COLOR_DIFFUSE, base) == AI_SUCCESS;
  // glTF factors lie in 0 ... 1; files carry overdriven and negative values.
  for (float* c : {&base.r, &base.g, &base.b}) *c = unit_range(*c, 0.8f);
  // Some loaders give the colour a fourth component: it is the opacity only
  // when the material names none, and is kept to the same range.
  base.a = unit_range(base.a, 1.0f);
  float opacity = 1.0f;
  if (m.Get(AI_MATKEY_OPACITY, opacity) == AI_SUCCESS && !std::isnan(opacity)) base.a = std::clamp(opacity, 0.0f, 1.0f);
  if (base.a < 1) mat["alphaMode"] = "BLEND";
  pbr["baseColorFactor"] = vec({base.r, base.g, base.b, base.a});
  auto base_tex = first_present_texture(s, m, {aiTextureType_BASE_COLOR, aiTextureType_DIFFUSE});
  if (base_tex) {
    pbr["baseColorTexture"] = texture_info(s, *base_tex);
    // A texture without a colour of its own is not tinted by the fallback grey.
    if (!has_colour) pbr["baseColorFactor"] = vec({1.0, 1.0, 1.0, base.a});
  }
  float metallic = 0.0f, roughness = 0.8f;
  m.Get(AI_MATKEY_METALLIC_FACTOR, metallic);
  if (m.Get(AI_MATKEY_ROUGHNESS_FACTOR, roughness) != AI_SUCCESS) {
    // A Phong exponent e has the microfacet roughness sqrt(2 / (e + 2)).
    float shininess = 0;
    if (m.Get(AI_MATKEY_SHININESS, shininess) == AI_SUCCESS)
      roughness = float(std::sqrt(2.0 / (std::max(std::isnan(shininess) ? 0.0 : double(shininess), 0.0) + 2.0)));
  }
  pbr["metallicFactor"] = double(unit_range(metallic, 0.0f));
  pbr["roughnessFactor"] = double(unit_range(roughness, 0.8f));
  bool rough_map = false, metal_map = false;
  if (auto packed = packed_metallic_roughness(s, m, rough_map, metal_map)) {
    pbr["metallicRoughnessTexture"] = Json{{"index", *packed}};
    if (rough_map) pbr["roughnessFactor"] = 1.0;
    if (metal_map) pbr["metallicFactor"] = 1.0;
  }
  mat["pbrMetallicRoughness"] = std::move(pbr);
  // A bump map stands in for a missing normal map.
  auto normal =
      first_present_texture(s, m, {aiTextureType_NORMAL_CAMERA, aiTextureType_NORMALS, aiTextureType_HEIGHT});
  if (normal) {
    Json info = texture_info(s, *normal);
    float scale = 1.0f;
    m.Get(AI_MATKEY_BUMPSCALING, scale);
    if (std::fabs(double(scale) - 1.0) > 1e-6) info["scale"] = double(scale);
    mat["normalTexture"] = std::move(info);
  }
  if (auto occlusion = texture_for(s, m, aiTextureType_AMBIENT_OCCLUSION))
    mat["occlusionTexture"] = texture_info(s, *occlusion);
  aiColor3D emissive(0, 0, 0);
  if (m.Get(AI_MATKEY_COLOR_EMISSIVE, emissive) == AI_SUCCESS) {
    float intensity = 1.0f;
    m.Get(AI_MATKEY_EMISSIVE_INTENSITY, intensity);
    double e[3] = {double(emissive.r) * intensity, double(emissive.g) * intensity, double(emissive.b) * intensity};
    double peak = 0;
    for (double c : e)
      if (c > peak) peak = c;
    if (peak > 0) {
      // Factors stop at 1: a brighter emission keeps its hue and moves its
      // brightness into the emissive-strength extension.
      if (peak > 1) {
        for (double& c : e) c /= peak;
        use_extension(s.document, "KHR_materials_emissive_strength");
        mat["extensions"] = Json{{"KHR_materials_emissive_strength", Json{{"emissiveStrength", peak}}}};
      }
      mat["emissiveFactor"] = vec({e[0], e[1], e[2]});
    }
  }
  if (auto e = first_present_texture(s, m, {aiTextureType_EMISSION_COLOR, aiTextureType_EMISSIVE})) {
    mat["emissiveTexture"] = texture_info(s, *e);
    // glTF multiplies the texture by a factor that defaults to black.
    if (!mat.contains("emissiveFactor")) mat["emissiveFactor"] = vec({1.0, 1.0, 1.0});
  }
  int two_sided = 0;
  if (m.Get(AI_MATKEY_TWOSIDED, two_sided) == AI_SUCCESS && two_sided) mat["doubleSided"] = true;
  s.document.materials.push_back(std::move(mat));
  auto out = static_cast<std::uint32_t>(s.document.materials.size() - 1);
  s.material_cache.emplace(index, out);
  return out;
}

// Joint numbers one byte each when they all fit, else two.
// The loader's stand-in material (no material in the file) becomes the
// preview material when previews are adjusted, else no material.
std::optional<std::uint32_t> primitive_material(FbxConversionState& s, unsigned index) {
  bool real = index < s.scene.mNumMaterials;
  if (real) {
    aiString name;
    s.scene.mMaterials[index]->Get(AI_MATKEY_NAME, name);
    real = std::string(name.C_Str()) != AI_DEFAULT_MATERIAL_NAME;
  }
  if (real) return material_for(s, index);
  if (!s.options.preview_adjustments) return std::nullopt;
  if (!s.default_material) {
    s.document.materials.push_back(default_preview_material());
    s.default_material = static_cast<std::uint32_t>(s.document.materials.size() - 1);
  }
  return s.default_material;
}

// Keeps the four largest influences of a vertex, largest first; among equal
// weights the earlier bone stays ahead. A vertex may carry more than four
// when the scene did not pass through the loader's weight limit.
void keep_influence(std::uint16_t* joints, float* weights, std::uint8_t& used, std::uint16_t joint, float weight) {
  std::size_t at = used;
  while (at > 0 && weights[at - 1] < weight) --at;
  if (at >= 4) return;
  for (std::size_t k = std::min<std::size_t>(used, 3); k > at; --k) {
    joints[k] = joints[k - 1];
    weights[k] = weights[k - 1];
  }
  joints[at] = joint;
  weights[at] = weight;
  if (used < 4) ++used;
}

std::uint32_t push_joints(GltfDocument& doc, const std::vector<std::uint16_t>& v) {
  bool small = std::all_of(v.begin(), v.end(), [](std::uint16_t j) { return j < 256; });
  std::vector<std::uint8_t> bytes;
  if (small) {
    bytes.assign(v.begin(), v.end());
  } else {
    bytes.resize(v.size() * 2);
    std::memcpy(bytes.data(), v.data(), bytes.size());
  }
  std::uint32_t view = push_buffer_view(doc, bytes, true, kArrayBuffer);
  return push_accessor(doc, view, small ? kUnsignedByte : kUnsignedShort, v.size() / 4, "VEC4", std::nullopt,
                       std::nullopt, false);
}

// The one material of every polygon-edge primitive: fully transparent, so a
// viewer that does not look for the marker draws nothing.
std::uint32_t edge_material(FbxConversionState& s) {
  if (!s.edge_material) {
    s.document.materials.push_back(Json{{"name", "TW2 Polygon Edges"},
                                   {"pbrMetallicRoughness", Json{{"baseColorFactor", vec({0.0, 0.0, 0.0, 0.0})}}},
                                   {"alphaMode", "BLEND"}});
    s.edge_material = static_cast<std::uint32_t>(s.document.materials.size() - 1);
  }
  return *s.edge_material;
}

// Start and end vertex of every polygon edge of scene mesh `mi` whose two ends
// are corners of its triangles; each end is the first vertex at that position.
std::vector<std::uint32_t> polygon_edge_indices(const FbxConversionState& s, unsigned mi, const aiMesh& m,
                                                const std::vector<std::uint32_t>& triangles) {
  std::vector<std::uint32_t> out;
  if (!s.options.polygon_edges || !s.polygon_edges || mi >= s.polygon_edges->size()) return out;
  const auto& edges = (*s.polygon_edges)[mi];
  if (edges.empty()) return out;
  std::unordered_map<std::array<float, 3>, std::uint32_t, FloatArrayHash<3>> first;
  for (std::uint32_t v : triangles)
    first.try_emplace({m.mVertices[v].x, m.mVertices[v].y, m.mVertices[v].z}, v);
  for (const PolygonEdge& e : edges) {
    auto a = first.find(e.a), b = first.find(e.b);
    if (a == first.end() || b == first.end() || a->second == b->second) continue;
    out.insert(out.end(), {a->second, b->second});
  }
  return out;
}

std::expected<MeshEntry, ConvertError> convert_fbx_mesh(FbxConversionState& s, const MeshKey& meshes) {
  MeshEntry entry{};
  std::unordered_map<std::string, std::uint16_t> joint_of;
  if (s.animate)
    for (unsigned mi : meshes) {
      const aiMesh& m = *s.scene.mMeshes[mi];
      for (unsigned b = 0; b < m.mNumBones; ++b) {
        std::string n = m.mBones[b]->mName.C_Str();
        if (joint_of.contains(n) || entry.joints.size() >= 65535) continue;
        joint_of.emplace(n, static_cast<std::uint16_t>(entry.joints.size()));
        entry.joints.push_back(n);
        entry.bones.push_back(m.mBones[b]);
      }
    }
  Json prims = Json::array();
  std::vector<double> weights_of_targets;  // default weights, from the first primitive with targets
  for (unsigned mi : meshes) {
    const aiMesh& m = *s.scene.mMeshes[mi];
    if (!(m.mPrimitiveTypes & aiPrimitiveType_TRIANGLE) || m.mNumVertices == 0) continue;
    std::vector<std::uint32_t> idx;
    idx.reserve(std::size_t{m.mNumFaces} * 3);
    for (unsigned f = 0; f < m.mNumFaces; ++f) {
      // A large mesh can be cancelled and shows progress while it is read.
      if (f % 8192 == 0) {
        if (s.progress && s.progress->is_cancelled()) return std::unexpected(ConvertError::cancelled());
        report_convert_progress(s);
      }
      if (m.mFaces[f].mNumIndices != 3) continue;
      idx.insert(idx.end(), m.mFaces[f].mIndices, m.mFaces[f].mIndices + 3);
      ++s.triangles_done;
    }
    report_convert_progress(s);
    if (idx.empty()) continue;
    std::vector<float> pos, nrm, uv, uv1, col;
    pos.reserve(m.mNumVertices * 3);
    for (unsigned v = 0; v < m.mNumVertices; ++v) pos.insert(pos.end(), {m.mVertices[v].x, m.mVertices[v].y, m.mVertices[v].z});
    Json attrs = Json::object();
    attrs["POSITION"] = push_float_accessor(s.document, pos, 3, "VEC3", true, true);
    if (m.mNormals) {
      for (unsigned v = 0; v < m.mNumVertices; ++v) {
        // In doubles: the squared length of a long normal passes the float range.
        const double x = m.mNormals[v].x, y = m.mNormals[v].y, z = m.mNormals[v].z;
        const double l = std::sqrt(x * x + y * y + z * z);
        if (!(l > 1e-12) || !std::isfinite(l)) nrm.insert(nrm.end(), {0.0f, 0.0f, 1.0f});
        else nrm.insert(nrm.end(), {float(x / l), float(y / l), float(z / l)});
      }
      attrs["NORMAL"] = push_float_accessor(s.document, nrm, 3, "VEC3", false, true);
    }
    if (m.mTextureCoords[0]) {
      for (unsigned v = 0; v < m.mNumVertices; ++v) uv.insert(uv.end(), {m.mTextureCoords[0][v].x, m.mTextureCoords[0][v].y});
      attrs["TEXCOORD_0"] = push_float_accessor(s.document, uv, 2, "VEC2", false, true);
      if (m.mTextureCoords[1]) {
        for (unsigned v = 0; v < m.mNumVertices; ++v)
          uv1.insert(uv1.end(), {m.mTextureCoords[1][v].x, m.mTextureCoords[1][v].y});
        attrs["TEXCOORD_1"] = push_float_accessor(s.document, uv1, 2, "VEC2", false, true);
      }
    }
    if (m.mColors[0]) {
      for (unsigned v = 0; v < m.mNumVertices; ++v) col.insert(col.end(), {m.mColors[0][v].r, m.mColors[0][v].g, m.mColors[0][v].b, m.mColors[0][v].a});
      attrs["COLOR_0"] = push_float_accessor(s.document, col, 4, "VEC4", false, true);
    }
    // The skin is the whole mesh's: a part no bone weighs follows the first
    // joint, since its node gives up its transform to the skin.
    if (!entry.joints.empty()) {
      std::vector<std::uint16_t> joints(std::size_t{m.mNumVertices} * 4, 0);
      std::vector<float> weights(std::size_t{m.mNumVertices} * 4, 0.0f);
      std::vector<std::uint8_t> used(m.mNumVertices, 0);
      for (unsigned b = 0; b < m.mNumBones; ++b) {
        const aiBone& bone = *m.mBones[b];
        auto j = joint_of.find(bone.mName.C_Str());
        if (j == joint_of.end()) continue;
        for (unsigned w = 0; w < bone.mNumWeights; ++w) {
          unsigned v = bone.mWeights[w].mVertexId;
          float wt = bone.mWeights[w].mWeight;
          if (v >= m.mNumVertices || !(wt > 0)) continue;
          keep_influence(&joints[v * 4], &weights[v * 4], used[v], j->second, wt);
        }
      }
      for (unsigned v = 0; v < m.mNumVertices; ++v) {
        float* w = &weights[v * 4];
        const double sum = double(w[0]) + double(w[1]) + double(w[2]) + double(w[3]);
        if (sum > 0) {
          for (int k = 0; k < 4; ++k) w[k] = float(double(w[k]) / sum);
          w[0] = 1.0f - (w[0] + w[1] + w[2] + w[3]) + w[0];  // the four add up to 1 exactly
        } else {
          w[0] = 1.0f;  // an unweighted vertex follows the first joint
        }
      }
      attrs["JOINTS_0"] = push_joints(s.document, joints);
      attrs["WEIGHTS_0"] = push_float_accessor(s.document, weights, 4, "VEC4", false, true);
    }
    Json prim = Json::object();
    prim["attributes"] = std::move(attrs);
    prim["indices"] = push_index_accessor(s.document, idx);
    if (auto mat = primitive_material(s, m.mMaterialIndex)) prim["material"] = *mat;
    // Morph targets, as differences from the base mesh.
    if (m.mNumAnimMeshes > 0) {
      Json targets = Json::array();
      for (unsigned a = 0; a < m.mNumAnimMeshes; ++a) {
        const aiAnimMesh& am = *m.mAnimMeshes[a];
        if (!am.mVertices || am.mNumVertices != m.mNumVertices) continue;
        std::vector<float> d;
        for (unsigned v = 0; v < m.mNumVertices; ++v) {
          aiVector3D x = am.mVertices[v] - m.mVertices[v];
          d.insert(d.end(), {x.x, x.y, x.z});
        }
        targets.push_back(Json{{"POSITION", push_float_accessor(s.document, d, 3, "VEC3", true, true)}});
      }
      if (!targets.empty()) {
        prim["targets"] = std::move(targets);
        if (weights_of_targets.empty())
          for (unsigned a = 0; a < m.mNumAnimMeshes; ++a)
            if (m.mAnimMeshes[a]->mVertices && m.mAnimMeshes[a]->mNumVertices == m.mNumVertices)
              weights_of_targets.push_back(m.mAnimMeshes[a]->mWeight);
      }
    }
    std::optional<Json> edge_targets;
    if (prim.contains("targets")) edge_targets = prim["targets"];
    const Json position = prim["attributes"]["POSITION"];
    prims.push_back(std::move(prim));
    // The polygons' outlines ride along as lines over the same vertices.
    auto edges = polygon_edge_indices(s, mi, m, idx);
    if (!edges.empty()) {
      Json lines = Json::object();
      lines["attributes"] = Json{{"POSITION", position}};
      lines["indices"] = push_index_accessor(s.document, edges);
      lines["mode"] = 1u;
      lines["material"] = edge_material(s);
      lines["extras"] = Json{{"tw2PolygonEdges", true}};
      if (edge_targets) lines["targets"] = std::move(*edge_targets);
      prims.push_back(std::move(lines));
    }
  }
  if (prims.empty()) return std::unexpected(ConvertError{ConvertError::Kind::NoTriangleGeometry, {}});
  Json mesh = Json::object();
  const aiMesh& first = *s.scene.mMeshes[meshes.front()];
  if (first.mName.length > 0) mesh["name"] = first.mName.C_Str();
  if (!weights_of_targets.empty()) mesh["weights"] = weights_of_targets;
  mesh["primitives"] = std::move(prims);
  s.document.meshes.push_back(std::move(mesh));
  entry.index = static_cast<std::uint32_t>(s.document.meshes.size() - 1);
  return entry;
}

void collect(const aiNode* n, std::vector<const aiNode*>& out) {
  out.push_back(n);
  for (unsigned i = 0; i < n->mNumChildren; ++i) collect(n->mChildren[i], out);
}

// One linear sampler and the channel that uses it; the times get min and max.
void add_animation_channel(GltfDocument& doc, Json& samplers, Json& channels, std::uint32_t node, const char* path,
                           const std::vector<float>& times, const std::vector<float>& values, std::size_t components) {
  const char* type = components == 1 ? "SCALAR" : components == 3 ? "VEC3" : components == 4 ? "VEC4" : nullptr;
  if (!type) {
    std::fputs("internal error: entered unreachable code: unsupported component count\n", stderr);
    std::abort();
  }
  std::uint32_t in = push_float_accessor(doc, times, 1, "SCALAR", true, false);
  std::uint32_t out = push_float_accessor(doc, values, components, type, false, false);
  auto sampler = static_cast<std::uint32_t>(samplers.size());
  samplers.push_back(Json{{"input", in}, {"output", out}, {"interpolation", "LINEAR"}});
  channels.push_back(Json{{"sampler", sampler}, {"target", Json{{"node", node}, {"path", path}}}});
}

std::expected<void, ConvertError> convert_fbx_animations(FbxConversionState& s) {
  for (unsigned ai = 0; ai < s.scene.mNumAnimations; ++ai) {
    const aiAnimation& a = *s.scene.mAnimations[ai];
    std::string name = a.mName.length ? a.mName.C_Str() : "Take " + std::to_string(ai + 1);
    if (s.options.animation && *s.options.animation != name) continue;
    double tps = a.mTicksPerSecond > 0 ? a.mTicksPerSecond : 25.0;
    // Keys start at time 0 whatever time the take starts at.
    double start = INFINITY;
    for (unsigned c = 0; c < a.mNumChannels; ++c) {
      const aiNodeAnim& ch = *a.mChannels[c];
      if (ch.mNumPositionKeys) start = std::min(start, ch.mPositionKeys[0].mTime);
      if (ch.mNumRotationKeys) start = std::min(start, ch.mRotationKeys[0].mTime);
      if (ch.mNumScalingKeys) start = std::min(start, ch.mScalingKeys[0].mTime);
    }
    for (unsigned c = 0; c < a.mNumMorphMeshChannels; ++c) {
      const aiMeshMorphAnim& ch = *a.mMorphMeshChannels[c];
      if (ch.mNumKeys) start = std::min(start, ch.mKeys[0].mTime);
    }
    if (!std::isfinite(start)) start = 0;
    Json samplers = Json::array(), channels = Json::array();
    // A target animated twice in one animation makes the document invalid;
    // it comes from several loaded meshes on one node ("{node}*{i}") or from
    // nodes sharing a name. The first channel is kept.
    std::set<std::pair<std::uint32_t, std::string_view>> targeted;
    auto add = [&](std::uint32_t node, const char* path, const std::vector<float>& times,
                   const std::vector<float>& values, std::size_t components) {
      if (times.empty() || !targeted.emplace(node, path).second) return;
      add_animation_channel(s.document, samplers, channels, node, path, times, values, components);
    };
    for (unsigned c = 0; c < a.mNumChannels; ++c) {
      const aiNodeAnim& ch = *a.mChannels[c];
      auto it = s.node_by_name.find(ch.mNodeName.C_Str());
      if (it == s.node_by_name.end() || s.skinned_nodes.contains(it->second)) continue;
      std::vector<float> t, v;
      for (unsigned k = 0; k < ch.mNumPositionKeys; ++k) {
        t.push_back(float((ch.mPositionKeys[k].mTime - start) / tps));
        const auto& p = ch.mPositionKeys[k].mValue;
        v.insert(v.end(), {p.x, p.y, p.z});
      }
      add(it->second, "translation", t, v, 3);
      t.clear(), v.clear();
      for (unsigned k = 0; k < ch.mNumRotationKeys; ++k) {
        t.push_back(float((ch.mRotationKeys[k].mTime - start) / tps));
        auto q = ch.mRotationKeys[k].mValue;
        q.Normalize();
        v.insert(v.end(), {q.x, q.y, q.z, q.w});
      }
      add(it->second, "rotation", t, v, 4);
      t.clear(), v.clear();
      for (unsigned k = 0; k < ch.mNumScalingKeys; ++k) {
        t.push_back(float((ch.mScalingKeys[k].mTime - start) / tps));
        const auto& p = ch.mScalingKeys[k].mValue;
        v.insert(v.end(), {p.x, p.y, p.z});
      }
      add(it->second, "scale", t, v, 3);
    }
    // Morph weights: one value per target of the node's mesh at every key.
    for (unsigned c = 0; c < a.mNumMorphMeshChannels; ++c) {
      const aiMeshMorphAnim& ch = *a.mMorphMeshChannels[c];
      std::string node_name = ch.mName.C_Str();
      // The loader names the channel "{node}*{mesh index}" for nodes with several meshes.
      if (auto star = node_name.rfind('*'); star != std::string::npos) node_name.resize(star);
      auto it = s.node_by_name.find(node_name);
      if (it == s.node_by_name.end()) continue;
      const Json& node = s.document.nodes[it->second];
      if (!node.contains("mesh") || !node["mesh"].is_number_unsigned()) continue;
      const auto mesh = node["mesh"].get<std::size_t>();
      if (mesh >= s.document.meshes.size() || !s.document.meshes[mesh].contains("weights")) continue;
      const std::size_t targets = s.document.meshes[mesh]["weights"].size();
      if (targets == 0) continue;
      std::vector<float> t, v;
      for (unsigned k = 0; k < ch.mNumKeys; ++k) {
        const aiMeshMorphKey& key = ch.mKeys[k];
        t.push_back(float((key.mTime - start) / tps));
        std::vector<float> w(targets, 0.0f);
        for (unsigned i = 0; i < key.mNumValuesAndWeights; ++i)
          if (key.mValues && key.mWeights && key.mValues[i] < targets) w[key.mValues[i]] = float(key.mWeights[i]);
        v.insert(v.end(), w.begin(), w.end());
      }
      add(it->second, "weights", t, v, 1);
    }
    if (channels.empty()) continue;
    s.document.animations.push_back(
        Json{{"name", name}, {"samplers", std::move(samplers)}, {"channels", std::move(channels)}});
  }
  return {};
}

// Previews show untextured emission as plain surfaces and dim near-white
// untextured colours, which otherwise wash out under the preview's lights.
void apply_preview_adjustments(GltfDocument& doc) {
  for (Json& m : doc.materials) {
    if (!m.contains("emissiveTexture")) {
      m.erase("emissiveFactor");
      if (m.contains("extensions") && m["extensions"].is_object()) m["extensions"].erase("KHR_materials_emissive_strength");
    }
    if (!m.contains("pbrMetallicRoughness") || !m["pbrMetallicRoughness"].is_object()) continue;
    Json& pbr = m["pbrMetallicRoughness"];
    if (pbr.contains("baseColorTexture") || !pbr.contains("baseColorFactor") || !pbr["baseColorFactor"].is_array()) continue;
    std::vector<double> c;
    for (const auto& v : pbr["baseColorFactor"])
      if (v.is_number()) c.push_back(v.get<double>());
    if (c.size() != 4) continue;
    double l = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    if (l > 0.8) pbr["baseColorFactor"] = vec({c[0] * 0.7 / l, c[1] * 0.7 / l, c[2] * 0.7 / l, c[3]});
  }
}

}  // namespace

std::expected<void, ConvertError> convert_fbx_scene(GltfDocument& out, const aiScene& scene, const ConvertOptions& options,
                                                ConversionProgress* progress, const fs::path& base_folder,
                                                std::uint64_t triangles_total, const PolygonEdgeLists* polygon_edges) {
  // The document is filled aside and handed back only whole: a caller that
  // keeps it after an error must not find a scene cut off half way.
  GltfDocument doc = std::move(out);
  out = GltfDocument{};
  FbxConversionState s{doc, scene, options, progress, base_folder, triangles_total, 0,
          options.animation.has_value() || options.all_animations, {}, {}, {}, {}, {}, {}, {}, std::nullopt,
          polygon_edges, std::nullopt};
  report_convert_progress(s);
  std::vector<const aiNode*> all;
  collect(scene.mRootNode, all);
  // The loader's root node is not written: its children are the scene's
  // roots. Some formats hang their meshes on the root itself; it is then
  // written, or they would be lost.
  const aiNode* skipped_root = scene.mRootNode->mNumMeshes == 0 ? scene.mRootNode : nullptr;
  for (const aiNode* n : all) {
    if (n == skipped_root) continue;
    auto index = static_cast<std::uint32_t>(doc.nodes.size());
    s.node_index.emplace(n, index);
    s.node_by_name.try_emplace(n->mName.C_Str(), index);
    Json node = Json::object();
    if (n->mName.length > 0) node["name"] = n->mName.C_Str();
    aiVector3D scale, pos;
    aiQuaternion rot;
    n->mTransformation.Decompose(scale, rot, pos);
    if (pos.x != 0 || pos.y != 0 || pos.z != 0) node["translation"] = vec({pos.x, pos.y, pos.z});
    if (rot.x != 0 || rot.y != 0 || rot.z != 0 || rot.w != 1) node["rotation"] = vec({rot.x, rot.y, rot.z, rot.w});
    if (scale.x != 1 || scale.y != 1 || scale.z != 1) node["scale"] = vec({scale.x, scale.y, scale.z});
    doc.nodes.push_back(std::move(node));
  }
  for (const aiNode* n : all) {
    if (n == skipped_root) continue;
    std::uint32_t index = s.node_index.at(n);
    Json& node = doc.nodes[index];
    Json children = Json::array();
    for (unsigned i = 0; i < n->mNumChildren; ++i)
      if (auto it = s.node_index.find(n->mChildren[i]); it != s.node_index.end()) children.push_back(it->second);
    if (!children.empty()) node["children"] = std::move(children);
    if (!n->mParent || (skipped_root && n->mParent == skipped_root)) doc.scene_nodes.push_back(index);
    if (n->mNumMeshes == 0) continue;
    MeshKey key;
    for (unsigned i = 0; i < n->mNumMeshes; ++i)
      if (n->mMeshes[i] < scene.mNumMeshes) key.push_back(n->mMeshes[i]);
    if (key.empty()) continue;
    auto cached = s.mesh_cache.find(key);
    if (cached == s.mesh_cache.end()) {
      auto converted = convert_fbx_mesh(s, key);
      // A mesh of points or lines alone fails the whole scene: there is nothing to shade.
      if (!converted) return std::unexpected(converted.error());
      cached = s.mesh_cache.emplace(key, std::move(*converted)).first;
    }
    // `node` may have moved: re-fetch after the mesh work pushed into lists.
    Json& here = doc.nodes[index];
    here["mesh"] = cached->second.index;
    if (s.animate && !cached->second.joints.empty()) {
      std::vector<std::uint32_t> joints;
      std::vector<float> ibm;
      for (std::size_t j = 0; j < cached->second.joints.size(); ++j) {
        auto it = s.node_by_name.find(cached->second.joints[j]);
        if (it == s.node_by_name.end()) return std::unexpected(ConvertError{ConvertError::Kind::SkinClusterWithoutBone, {}});
        joints.push_back(it->second);
        const aiMatrix4x4& o = cached->second.bones[j]->mOffsetMatrix;
        // Assimp matrices are row-major; glTF wants columns. A bind matrix is
        // affine: a stray bottom row would make the skin projective.
        float cols[16] = {o.a1, o.b1, o.c1, 0, o.a2, o.b2, o.c2, 0, o.a3, o.b3, o.c3, 0, o.a4, o.b4, o.c4, 1};
        ibm.insert(ibm.end(), cols, cols + 16);
      }
      std::uint32_t acc = push_float_accessor(doc, ibm, 16, "MAT4", false, false);
      Json jl = Json::array();
      for (auto j : joints) jl.push_back(j);
      doc.skins.push_back(Json{{"joints", std::move(jl)}, {"inverseBindMatrices", acc}});
      Json& skinned = doc.nodes[index];
      skinned["skin"] = static_cast<std::uint32_t>(doc.skins.size() - 1);
      s.skinned_nodes.insert(index);
      skinned.erase("translation");
      skinned.erase("rotation");
      skinned.erase("scale");
    }
  }
  if (s.animate) {
    if (auto r = convert_fbx_animations(s); !r) return r;
  }
  if (options.preview_adjustments) apply_preview_adjustments(doc);
  out = std::move(doc);
  return {};
}

}  // namespace tw2::convert3d
