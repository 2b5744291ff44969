#include <assimp/DefaultIOSystem.h>
#include <assimp/Importer.hpp>
#include <assimp/ProgressHandler.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include "tw2/convert3d/gltf_repack.hpp"
#include "tw2/convert3d/scene.hpp"

namespace tw2::convert3d {

namespace fs = std::filesystem;

namespace {

// Opens only files inside the model's folder; a name that points elsewhere
// falls back to its base name inside the folder.
class ConfinedIOSystem : public Assimp::DefaultIOSystem {
 public:
  explicit ConfinedIOSystem(fs::path base) : base_(std::move(base)) {}

  bool Exists(const char* file) const override {
    auto p = confine(file);
    return p && DefaultIOSystem::Exists(p->c_str());
  }
  Assimp::IOStream* Open(const char* file, const char* mode) override {
    std::string m = mode ? mode : "rb";
    if (m.find('w') != std::string::npos || m.find('a') != std::string::npos) return nullptr;
    auto p = confine(file);
    if (!p) return nullptr;
    return DefaultIOSystem::Open(p->c_str(), mode);
  }

 private:
  std::optional<fs::path> confine(const char* file) const {
    fs::path p(file ? file : "");
    std::error_code ec;
    fs::path root = fs::weakly_canonical(base_, ec);
    if (ec) return std::nullopt;
    fs::path rel = p.is_absolute() ? p.lexically_relative(root) : p;
    if (!rel.empty()) {
      if (auto inside = confined_path(root, rel)) return *inside;
    }
    if (p.filename().empty()) return std::nullopt;
    if (auto inside = confined_path(root, p.filename())) return *inside;
    return std::nullopt;
  }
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

std::expected<LoadedScene, ConvertError> load_scene(const fs::path& path, ConversionProgress* progress) {
  LoadedScene out;
  Assimp::Importer& imp = out.impl_->importer;
  fs::path base = path.has_parent_path() ? path.parent_path() : fs::path(".");
  imp.SetIOHandler(new ConfinedIOSystem(base));
  if (progress) imp.SetProgressHandler(new Progress(progress));
  // Skins take four influences per vertex; points and lines are split off.
  imp.SetPropertyInteger(AI_CONFIG_PP_LBW_MAX_WEIGHTS, 4);
  imp.SetPropertyInteger(AI_CONFIG_PP_SBP_REMOVE, 0);
  unsigned flags = aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_SortByPType |
                   aiProcess_GenSmoothNormals | aiProcess_LimitBoneWeights | aiProcess_FlipUVs;
  const aiScene* scene = nullptr;
  try {
    scene = imp.ReadFile(path.string(), flags);
  } catch (const std::exception& e) {
    return std::unexpected(ConvertError::load(e.what()));
  }
  if (progress && progress->is_cancelled()) return std::unexpected(ConvertError::cancelled());
  if (!scene || !scene->mRootNode) {
    std::string why = imp.GetErrorString();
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
