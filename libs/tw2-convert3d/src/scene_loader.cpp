#include <sys/stat.h>

#include <assimp/DefaultIOStream.h>
#include <assimp/DefaultIOSystem.h>
#include <assimp/Importer.hpp>
#include <assimp/ProgressHandler.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "file_extension.hpp"
#include "fnv1a.hpp"
#include "path_nul.hpp"
#include "regular_file.hpp"
#include "tw2/convert3d/gltf_repack.hpp"
#include "tw2/convert3d/scene.hpp"
#include "utf8.hpp"

namespace tw2::convert3d {

namespace fs = std::filesystem;

namespace {

// Opens the model file the caller named and, beside it, only files inside
// the model's folder; a name that points elsewhere falls back to its base
// name inside the folder. The model file itself may be a link to anywhere:
// the caller chose it. Folders are not files: the system would open one and
// some readers take its empty contents for an empty scene; pipes and devices
// are refused too, as they would hold the load forever.
class ConfinedIOSystem : public Assimp::DefaultIOSystem {
  // The loader's own stream over a file opened here; it closes the file.
  struct RegularFileStream : Assimp::DefaultIOStream {
    RegularFileStream(std::FILE* file, const std::string& name) : Assimp::DefaultIOStream(file, name) {}
  };

 public:
  ConfinedIOSystem(fs::path model, fs::path base) : model_(std::move(model)), base_(std::move(base)) {}

  bool Exists(const char* file) const override {
    auto p = confine(file);
    // Looked up without opening it: the default one opens the file, and a
    // pipe would hold it there.
    struct stat st {};
    return p && ::stat(p->c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  Assimp::IOStream* Open(const char* file, const char* mode) override {
    std::string m = mode ? mode : "rb";
    if (m.find('w') != std::string::npos || m.find('a') != std::string::npos) return nullptr;
    auto p = confine(file);
    if (!p) return nullptr;
    auto opened = open_regular_file(*p);
    if (!opened) return nullptr;
    return new RegularFileStream(*opened, p->string());
  }

 private:
  std::optional<fs::path> confine(const char* file) const {
    fs::path p(file ? file : "");
    if (p == model_) return p;
    std::error_code ec;
    fs::path root = fs::weakly_canonical(base_, ec);
    if (ec) return std::nullopt;
    // The loader builds side-file names from the model's path, so a relative
    // one is relative to the working folder, as the model's path is.
    std::error_code named_ec, folder_ec;
    fs::path named = fs::absolute(p, named_ec).lexically_normal();
    fs::path folder = fs::absolute(base_, folder_ec).lexically_normal();
    fs::path rel = named_ec || folder_ec ? fs::path() : named.lexically_relative(folder);
    if (rel.empty() || *rel.begin() == "..") rel = p.is_absolute() ? p.lexically_relative(root) : p;
    if (!rel.empty()) {
      if (auto inside = confined_path(root, rel)) return *inside;
    }
    if (p.filename().empty()) return std::nullopt;
    if (auto inside = confined_path(root, p.filename())) return *inside;
    return std::nullopt;
  }
  fs::path model_;
  fs::path base_;
};

class Progress : public Assimp::ProgressHandler {
 public:
  explicit Progress(ConversionProgress* p) : p_(p) {}
  bool Update(float percentage) override {
    if (percentage >= 0) p_->report_progress(ConversionStage::Load, std::min(percentage, 1.0f));
    return !p_->is_cancelled();
  }

 private:
  ConversionProgress* p_;
};

}  // namespace

struct LoadedScene::Impl {
  Assimp::Importer importer;
};

LoadedScene::LoadedScene() : impl_(std::make_unique<Impl>()) {}
LoadedScene::~LoadedScene() = default;
LoadedScene::LoadedScene(LoadedScene&&) noexcept = default;
LoadedScene& LoadedScene::operator=(LoadedScene&&) noexcept = default;

namespace {

// The loader's own processing, in every load. Missing normals stay missing:
// a mesh without them gets none, and viewers shade its faces flat.
constexpr unsigned kSceneFlags = aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_SortByPType |
                                 aiProcess_LimitBoneWeights | aiProcess_FlipUVs;

std::array<float, 3> at(const aiMesh& m, unsigned v) { return {m.mVertices[v].x, m.mVertices[v].y, m.mVertices[v].z}; }

// Edges of every face of three or more corners, before triangulation; an edge
// whose two ends lie at one position is no edge.
std::vector<PolygonEdge> polygon_edges_of(const aiMesh& m) {
  std::vector<PolygonEdge> out;
  if (!m.mVertices) return out;
  std::unordered_set<std::array<float, 6>, FloatArrayHash<6>> seen;
  for (unsigned f = 0; f < m.mNumFaces; ++f) {
    const aiFace& face = m.mFaces[f];
    if (face.mNumIndices < 3) continue;
    for (unsigned i = 0; i < face.mNumIndices; ++i) {
      unsigned va = face.mIndices[i], vb = face.mIndices[(i + 1) % face.mNumIndices];
      if (va >= m.mNumVertices || vb >= m.mNumVertices) continue;
      auto a = at(m, va), b = at(m, vb);
      if (a == b) continue;
      auto lo = std::min(a, b), hi = std::max(a, b);
      if (!seen.insert({lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]}).second) continue;
      out.push_back({a, b});
    }
  }
  return out;
}

// Splitting by primitive kind turns loaded mesh i into one mesh per kind it
// holds (points, lines, triangles, in that order), in mesh order. Gives, per
// final mesh, the edges of the loaded mesh its triangles came from; a mesh
// whose place cannot be confirmed gets none.
PolygonEdgeLists place_edges(std::vector<std::vector<PolygonEdge>> loaded, const std::vector<unsigned>& kinds,
                             const std::vector<std::string>& names, const std::vector<std::uint64_t>& triangles,
                             const aiScene& done) {
  PolygonEdgeLists out(done.mNumMeshes);
  unsigned next = 0;
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    unsigned k = kinds[i];
    unsigned count = std::popcount(k & 7u);
    if (count == 0) count = 1;
    if (k & aiPrimitiveType_TRIANGLE) {
      unsigned target = next + ((k & aiPrimitiveType_POINT) ? 1 : 0) + ((k & aiPrimitiveType_LINE) ? 1 : 0);
      if (target < done.mNumMeshes) {
        const aiMesh& m = *done.mMeshes[target];
        // The low bits are the kinds; the loader adds a marker bit to triangulated meshes.
        if ((m.mPrimitiveTypes & 0xF) == aiPrimitiveType_TRIANGLE && m.mNumFaces == triangles[i] &&
            names[i] == m.mName.C_Str())
          out[target] = std::move(loaded[i]);
      }
    }
    next += count;
  }
  return out;
}

// The FBX reader follows nested records and braces by recursion, one call
// or more per level: a file of a few megabytes nesting a hundred thousand
// levels ends the process on a stack overflow, sooner on a thread with a
// smaller stack. Real files nest fewer than ten.
constexpr std::size_t kMaxFbxNesting = 256;

// How deep the records of a binary FBX nest, walked by their end offsets and
// stopped past the limit. A record that does not fit is left to the reader.
std::size_t binary_fbx_nesting(std::FILE* in, std::uint64_t size) {
  char version_bytes[4] = {};
  if (::fseeko(in, 23, SEEK_SET) != 0 || std::fread(version_bytes, 1, 4, in) != 4) return 0;
  std::uint32_t version = 0;
  std::memcpy(&version, version_bytes, 4);  // little-endian, as the machines the converter runs on
  const bool wide = version >= 7500;
  const std::uint64_t head = wide ? 25 : 13;
  std::vector<std::uint64_t> ends;
  std::size_t deepest = 0;
  std::uint64_t at = 27;
  while (deepest <= kMaxFbxNesting) {
    if (!ends.empty() && at >= ends.back()) {
      at = ends.back();
      ends.pop_back();
      continue;
    }
    char raw[25] = {};
    if (at + head > size || ::fseeko(in, static_cast<off_t>(at), SEEK_SET) != 0) break;
    if (std::fread(raw, 1, head, in) != head) break;
    std::uint64_t end = 0, properties = 0;
    if (wide) {
      std::memcpy(&end, raw, 8);
      std::memcpy(&properties, raw + 16, 8);
    } else {
      std::uint32_t end32 = 0, properties32 = 0;
      std::memcpy(&end32, raw, 4);
      std::memcpy(&properties32, raw + 8, 4);
      end = end32, properties = properties32;
    }
    if (end == 0) {  // the empty record that closes a list
      if (ends.empty()) break;
      at = ends.back();
      ends.pop_back();
      continue;
    }
    const auto name_length = static_cast<std::uint8_t>(raw[head - 1]);
    if (end <= at || end > size || properties > end - at) break;
    const std::uint64_t children = at + head + name_length + properties;
    if (children < end) {
      ends.push_back(end);
      deepest = std::max(deepest, ends.size());
      at = children;
    } else {
      at = end;
    }
  }
  return deepest;
}

// How deep the braces of a text FBX nest, outside quoted texts and comments;
// read in pieces, stopped past the limit.
std::size_t text_fbx_nesting(std::FILE* in) {
  std::vector<char> piece(1 << 16);
  std::size_t depth = 0, deepest = 0, got = 0;
  bool quoted = false, comment = false;
  if (::fseeko(in, 0, SEEK_SET) != 0) return 0;
  while (deepest <= kMaxFbxNesting && (got = std::fread(piece.data(), 1, piece.size(), in)) > 0) {
    for (std::size_t i = 0; i < got; ++i) {
      const char c = piece[i];
      if (comment) comment = c != '\n';
      else if (quoted) quoted = c != '"';
      else if (c == ';') comment = true;
      else if (c == '"') quoted = true;
      else if (c == '{') deepest = std::max(deepest, ++depth);
      else if (c == '}' && depth > 0) --depth;
    }
  }
  return deepest;
}

// Refuses an FBX file, binary or text, nested past kMaxFbxNesting; any other
// file, and one that is not a regular file, passes to the reader's own checks.
std::expected<void, ConvertError> check_fbx_nesting(const fs::path& path) {
  static constexpr char kBinaryMagic[] = "Kaydara FBX Binary  ";
  auto opened = open_regular_file(path);
  if (!opened) return {};
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(*opened, std::fclose);
  char magic[sizeof kBinaryMagic] = {};
  const bool binary = std::fread(magic, 1, sizeof magic, in.get()) == sizeof magic &&
                      std::memcmp(magic, kBinaryMagic, sizeof magic) == 0;
  if (!binary && extension_lower(path) != "fbx") return {};
  struct stat st {};
  if (::fstat(::fileno(in.get()), &st) != 0) return {};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::size_t deepest = binary ? binary_fbx_nesting(in.get(), size) : text_fbx_nesting(in.get());
  if (deepest > kMaxFbxNesting)
    return std::unexpected(ConvertError::load("FBX nesting deeper than " + std::to_string(kMaxFbxNesting) + " levels"));
  return {};
}

}  // namespace

std::expected<LoadedScene, ConvertError> load_scene(const fs::path& path, ConversionProgress* progress,
                                                    bool keep_polygon_edges) {
  if (holds_nul(path)) return std::unexpected(ConvertError::io(std::make_error_code(std::errc::invalid_argument)));
  if (auto nesting = check_fbx_nesting(path); !nesting) return std::unexpected(nesting.error());
  LoadedScene out;
  Assimp::Importer& imp = out.impl_->importer;
  fs::path base = path.has_parent_path() ? path.parent_path() : fs::path(".");
  imp.SetIOHandler(new ConfinedIOSystem(path, base));
  if (progress) imp.SetProgressHandler(new Progress(progress));
  // Skins take four influences per vertex; points and lines are split off.
  imp.SetPropertyInteger(AI_CONFIG_PP_LBW_MAX_WEIGHTS, 4);
  imp.SetPropertyInteger(AI_CONFIG_PP_SBP_REMOVE, 0);
  const aiScene* scene = nullptr;
  try {
    if (!keep_polygon_edges) {
      scene = imp.ReadFile(path.string(), kSceneFlags);
    } else if ((scene = imp.ReadFile(path.string(), 0)) != nullptr) {
      // The outlines are read before the same processing a plain load applies.
      std::vector<std::vector<PolygonEdge>> loaded;
      std::vector<unsigned> kinds;
      std::vector<std::string> names;
      std::vector<std::uint64_t> triangles;
      for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
        const aiMesh& m = *scene->mMeshes[i];
        unsigned k = 0;
        std::uint64_t t = 0;
        for (unsigned f = 0; f < m.mNumFaces; ++f) {
          unsigned n = m.mFaces[f].mNumIndices;
          k |= n == 1 ? aiPrimitiveType_POINT : n == 2 ? aiPrimitiveType_LINE : n >= 3 ? aiPrimitiveType_TRIANGLE : 0;
          if (n >= 3) t += n - 2;
        }
        kinds.push_back(k);
        triangles.push_back(t);
        names.emplace_back(m.mName.C_Str());
        loaded.push_back(polygon_edges_of(m));
      }
      scene = imp.ApplyPostProcessing(kSceneFlags);
      if (scene) out.edges_ = place_edges(std::move(loaded), kinds, names, triangles, *scene);
    }
  } catch (const std::exception& e) {
    // A load stopped by cancellation may end in whatever the loader threw.
    if (progress && progress->is_cancelled()) return std::unexpected(ConvertError::cancelled());
    return std::unexpected(ConvertError::load(utf8_lossy(e.what())));
  }
  if (progress && progress->is_cancelled()) return std::unexpected(ConvertError::cancelled());
  if (!scene || !scene->mRootNode) {
    // The loader's texts quote the file name byte for byte.
    std::string why = utf8_lossy(imp.GetErrorString());
    return std::unexpected(ConvertError::load(why.empty() ? "the scene could not be read" : why));
  }
  out.scene_ = scene;
  return out;
}

std::vector<std::string> scene_animation_names(const aiScene& scene) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < scene.mNumAnimations; ++i) {
    std::string n = scene.mAnimations[i]->mName.C_Str();
    out.push_back(n.empty() ? "Take " + std::to_string(i + 1) : n);
  }
  return out;
}

std::uint64_t scene_triangle_count(const aiScene& scene) {
  std::uint64_t t = 0;
  for (unsigned i = 0; i < scene.mNumMeshes; ++i)
    if (scene.mMeshes[i]->mPrimitiveTypes & aiPrimitiveType_TRIANGLE) t += scene.mMeshes[i]->mNumFaces;
  return t;
}

}  // namespace tw2::convert3d
