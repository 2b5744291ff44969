// Texture transforms, packed metallic-roughness maps and morph-weight
// animation, on a scene built in memory and read back from the GLB with
// tinygltf.
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

#include "glb_check.hpp"
#include "scene_fixtures.hpp"
#include "texture_fixtures.hpp"
#include "tw2/convert3d/scene.hpp"
#include "vossel/testing/test_support.hpp"

namespace tw2::convert3d {
namespace {

using testing::grey_png;

// Builds small Assimp scenes by hand, passes them to convert_fbx_scene and checks what comes out:
// the GltfDocument in memory, the progress reports, or the GLB that finish_document writes and
// tinygltf loads again. Checks on the document's own lists come before finish_document, because
// the document is moved into that call. The scene from make_scene serves both the texture and
// morph test and the progress test, while the others extend the one-triangle fixtures. aiScene,
// aiNode and aiMesh delete what hangs off them, so whatever is attached must come from new or
// new[] and have a matching count. accessor_values lets the later tests read vertex data straight
// from the document without writing a file.
std::unique_ptr<aiScene> make_scene() {
  auto scene = testing::one_triangle_scene("cube");
  aiMesh* mesh = scene->mMeshes[0];
  // Two targets, although the animation keys below name only one of them. The written weights
  // therefore need a filled-in value for the other target at each key.
  mesh->mNumAnimMeshes = 2;
  mesh->mAnimMeshes = new aiAnimMesh*[2];
  for (unsigned a = 0; a < 2; ++a) {
    auto* am = new aiAnimMesh;
    am->mNumVertices = 3;
    am->mVertices = new aiVector3D[3]{{0, 0, float(a + 1)}, {1, 0, 0}, {0, 1, 0}};
    am->mWeight = 0;
    mesh->mAnimMeshes[a] = am;
  }

  auto* mat = new aiMaterial;
  aiString name("painted");
  mat->AddProperty(&name, AI_MATKEY_NAME);
  // Relative names, which the texture test matches by writing files of the same names into the
  // folder it passes to the converter.
  aiString base("base.png"), rough("rough.png"), metal("metal.png"), normal("normal.png");
  mat->AddProperty(&base, AI_MATKEY_TEXTURE(aiTextureType_DIFFUSE, 0));
  mat->AddProperty(&rough, AI_MATKEY_TEXTURE(aiTextureType_DIFFUSE_ROUGHNESS, 0));
  mat->AddProperty(&metal, AI_MATKEY_TEXTURE(aiTextureType_METALNESS, 0));
  mat->AddProperty(&normal, AI_MATKEY_TEXTURE(aiTextureType_NORMALS, 0));
  // aiUVTransform starts as the identity (offset 0, rotation 0, scale 1), so only the scale
  // differs here. The untouched one below goes on the normal map to cover the case where a
  // transform is present but has no effect.
  aiUVTransform scaled;
  scaled.mScaling = aiVector2D(2, 2);
  mat->AddProperty(&scaled, 1, AI_MATKEY_UVTRANSFORM(aiTextureType_DIFFUSE, 0));
  aiUVTransform identity;
  mat->AddProperty(&identity, 1, AI_MATKEY_UVTRANSFORM(aiTextureType_NORMALS, 0));
  // The fixture leaves the scene without materials, and its mesh keeps the default material index
  // 0, so this single entry is the one the triangle uses.
  scene->mMaterials = new aiMaterial*[1]{mat};
  scene->mNumMaterials = 1;

  auto* anim = new aiAnimation;
  anim->mName = aiString("blend");
  anim->mTicksPerSecond = 10;
  anim->mNumMorphMeshChannels = 1;
  anim->mMorphMeshChannels = new aiMeshMorphAnim*[1];
  auto* ch = new aiMeshMorphAnim;
  // The part before the star is the node's name and the number after it tells apart several meshes
  // loaded for that node; the duplicate-target test below uses "cube*0" and "cube*1".
  ch->mName = aiString("cube*0");
  ch->mNumKeys = 2;
  ch->mKeys = new aiMeshMorphKey[2];
  for (unsigned k = 0; k < 2; ++k) {
    // Keys at ticks 5 and 15, which is 0.5 s and 1.5 s at ten ticks per second. Starting away from
    // zero shows whether the converter shifts the take to begin at 0.
    ch->mKeys[k].mTime = 5 + 10.0 * k;
    ch->mKeys[k].mNumValuesAndWeights = 1;
    // mValues holds target indices and mWeights the weight of each, pair by pair. Target 1 gets
    // 0.5 at the first key and 1.0 at the second; target 0 is not mentioned.
    ch->mKeys[k].mValues = new unsigned[1]{1};
    ch->mKeys[k].mWeights = new double[1]{0.5 * (k + 1)};
  }
  anim->mMorphMeshChannels[0] = ch;
  scene->mAnimations = new aiAnimation*[1]{anim};
  scene->mNumAnimations = 1;
  return scene;
}

TEST(SceneFeaturesTest, TextureTransformPackedMapsAndMorphWeights) {
  vossel::testing::TempDir dir;
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // the converter opens it. Binary mode matters because the PNG signature contains line-end bytes
  // that text mode may translate.
  auto write = [&](const char* name, const std::string& bytes) { std::ofstream(dir.path() / name, std::ios::binary) << bytes; };
  write("base.png", grey_png(2, 2, 128));
  write("normal.png", grey_png(2, 2, 100));
  // Roughness and metalness differ in value and in size, so swapped channels or a wrong choice of
  // output size show up in the packed image.
  write("rough.png", grey_png(2, 2, 64));
  write("metal.png", grey_png(4, 4, 200));
  auto scene = make_scene();
  GltfDocument doc;
  ConvertOptions options;
  options.all_animations = true;
  ASSERT_TRUE(convert_fbx_scene(doc, *scene, options, nullptr, dir.path(), 1));

  ASSERT_EQ(doc.materials.size(), 1u);
  const Json& mat = doc.materials[0];
  const Json& pbr = mat["pbrMetallicRoughness"];
  // Compares the whole object, so an additional key or a missing default such as the zero rotation
  // fails as well as a wrong scale.
  EXPECT_EQ(pbr["baseColorTexture"]["extensions"]["KHR_texture_transform"],
            (Json{{"offset", {0.0, 0.0}}, {"rotation", 0.0}, {"scale", {2.0, 2.0}}}));
  EXPECT_FALSE(mat["normalTexture"].contains("extensions"));  // an identity transform writes nothing
  EXPECT_EQ(doc.extensions_used, std::vector<std::string>{"KHR_texture_transform"});
  // glTF multiplies each factor by its texel. Both must be 1 for the values 64 and 200 from the
  // maps to take effect unchanged.
  EXPECT_EQ(pbr["roughnessFactor"], 1.0);
  EXPECT_EQ(pbr["metallicFactor"], 1.0);
  ASSERT_TRUE(pbr.contains("metallicRoughnessTexture"));

  const std::filesystem::path glb = dir.path() / "out.glb";
  // Moves the document away, and mat and pbr refer into it, so neither may be used after this
  // line.
  ASSERT_TRUE(finish_document(std::move(doc), glb));
  const tinygltf::Model model = testing::load_glb(glb.string());
  // A material names a texture and the texture names its image through source; the two indices
  // need not be equal.
  const auto& packed = model.images[model.textures[model.materials[0].pbrMetallicRoughness.metallicRoughnessTexture.index].source];
  ASSERT_EQ(std::pair(packed.width, packed.height), std::pair(4, 4));  // the larger map's size
  // Accepts three or four channels, since a loader may add alpha. The first three bytes are the
  // first pixel's red, green and blue in both cases.
  ASSERT_GE(packed.component, 3);
  // Metallic-roughness shading does not read red. Occlusion does, where 255 means fully
  // unoccluded.
  EXPECT_EQ(packed.image[0], 255);
  EXPECT_EQ(packed.image[1], 64);   // roughness in green
  EXPECT_EQ(packed.image[2], 200);  // metalness in blue

  ASSERT_EQ(model.animations.size(), 1u);
  const auto& channel = model.animations[0].channels.at(0);
  EXPECT_EQ(channel.target_path, "weights");
  const auto& sampler = model.animations[0].samplers[channel.sampler];
  const auto& out = model.accessors[sampler.output];
  // glTF stores morph weights as a flat list of scalars, so the count is keys times targets, not
  // keys.
  EXPECT_EQ(out.count, 4u);  // two keys, two targets each
  const auto& in = model.accessors[sampler.input];
  // The first key at tick 5 would be 0.5 s; subtracting that start gives 0, and the second key
  // becomes 1.5 - 0.5 = 1.
  EXPECT_EQ(in.minValues.at(0), 0.0);  // keys start at time 0
  EXPECT_EQ(in.maxValues.at(0), 1.0);  // ten ticks at ten per second
  const auto& view = model.bufferViews[out.bufferView];
  // The accessor's offset counts from the start of its view and the view's from the start of the
  // buffer, so both are added. The pointer is valid only while model lives.
  const auto* w = reinterpret_cast<const float*>(&model.buffers[view.buffer].data[view.byteOffset + out.byteOffset]);
  // One row per key, target 0 first: (0, 0.5) and then (0, 1). The target that the keys leave out
  // is written as 0.
  EXPECT_EQ(std::vector<float>(w, w + 4), (std::vector<float>{0, 0.5f, 0, 1.0f}));
}

// A skinned mesh node loses its transform to its skin, so a take that moves
// it and its bone animates only the bone.
TEST(SceneFeaturesTest, SkinnedMeshNodesGetNoAnimationChannels) {
  auto scene = std::make_unique<aiScene>();
  scene->mRootNode = new aiNode("root");
  auto* body = new aiNode("body");
  auto* bone = new aiNode("bone");
  body->mParent = bone->mParent = scene->mRootNode;
  scene->mRootNode->mChildren = new aiNode*[2]{body, bone};
  scene->mRootNode->mNumChildren = 2;
  body->mMeshes = new unsigned[1]{0};
  body->mNumMeshes = 1;
  auto* mesh = testing::one_triangle_mesh(false);
  auto* weights = new aiBone;
  weights->mName = aiString("bone");
  weights->mNumWeights = 3;
  // Each entry is a vertex index and a weight. All three vertices follow the bone fully, which
  // makes body a skinned mesh node.
  weights->mWeights = new aiVertexWeight[3]{{0, 1}, {1, 1}, {2, 1}};
  mesh->mBones = new aiBone*[1]{weights};
  mesh->mNumBones = 1;
  scene->mMeshes = new aiMesh*[1]{mesh};
  scene->mNumMeshes = 1;
  scene->mMaterials = new aiMaterial*[1]{new aiMaterial};
  scene->mNumMaterials = 1;
  auto* anim = new aiAnimation;
  anim->mName = aiString("move");
  anim->mTicksPerSecond = 1;
  anim->mNumChannels = 2;
  anim->mChannels = new aiNodeAnim*[2];
  for (unsigned c = 0; c < 2; ++c) {
    auto* ch = new aiNodeAnim;
    // Both channels carry the same keys, so the node each one targets is the only thing that tells
    // them apart in the result.
    ch->mNodeName = aiString(c == 0 ? "body" : "bone");
    ch->mNumPositionKeys = 2;
    ch->mPositionKeys = new aiVectorKey[2]{{0, {0, 0, 0}}, {1, {1, 0, 0}}};
    anim->mChannels[c] = ch;
  }
  scene->mAnimations = new aiAnimation*[1]{anim};
  scene->mNumAnimations = 1;

  GltfDocument doc;
  ConvertOptions options;
  options.all_animations = true;
  ASSERT_TRUE(convert_fbx_scene(doc, *scene, options, nullptr, {}, 1));
  ASSERT_EQ(doc.skins.size(), 1u);
  ASSERT_EQ(doc.animations.size(), 1u);
  const Json& channels = doc.animations[0]["channels"];
  ASSERT_EQ(channels.size(), 1u);
  // The target is an index into doc.nodes. Looking the name up there keeps the test independent of
  // the order in which nodes are written.
  const auto target = channels[0]["target"]["node"].get<std::size_t>();
  EXPECT_EQ(doc.nodes.at(target)["name"], "bone");
  EXPECT_FALSE(doc.nodes.at(target).contains("skin"));
}

// One target animated twice makes the document invalid: several loaded
// meshes on one node each bring a morph channel, and two channels may name
// one node. The first of each is written.
TEST(SceneFeaturesTest, EachTargetIsAnimatedOnceAnAnimation) {
  auto scene = testing::one_triangle_scene("cube");
  delete[] scene->mMeshes;
  scene->mMeshes = new aiMesh*[2]{testing::one_triangle_mesh(false), testing::one_triangle_mesh(false)};
  scene->mNumMeshes = 2;
  aiNode* cube = scene->mRootNode->mChildren[0];
  // Frees only the array of mesh indices; the node then lists both meshes, so they end up as two
  // parts of one glTF mesh.
  delete[] cube->mMeshes;
  cube->mMeshes = new unsigned[2]{0, 1};
  cube->mNumMeshes = 2;
  for (unsigned m = 0; m < 2; ++m) {
    auto* am = new aiAnimMesh;
    am->mNumVertices = 3;
    am->mVertices = new aiVector3D[3]{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
    scene->mMeshes[m]->mAnimMeshes = new aiAnimMesh*[1]{am};
    scene->mMeshes[m]->mNumAnimMeshes = 1;
  }
  scene->mMaterials = new aiMaterial*[1]{new aiMaterial};
  scene->mNumMaterials = 1;
  auto* anim = new aiAnimation;
  anim->mTicksPerSecond = 1;
  anim->mNumMorphMeshChannels = 2;
  anim->mMorphMeshChannels = new aiMeshMorphAnim*[2];
  for (unsigned m = 0; m < 2; ++m) {
    auto* ch = new aiMeshMorphAnim;
    ch->mName = aiString("cube*" + std::to_string(m));
    ch->mNumKeys = 1;
    ch->mKeys = new aiMeshMorphKey[1];
    ch->mKeys[0].mNumValuesAndWeights = 1;
    ch->mKeys[0].mValues = new unsigned[1]{0};
    // Different weights, 0.25 and 0.75, reveal which of the two channels was kept.
    ch->mKeys[0].mWeights = new double[1]{m == 0 ? 0.25 : 0.75};
    anim->mMorphMeshChannels[m] = ch;
  }
  anim->mNumChannels = 2;
  anim->mChannels = new aiNodeAnim*[2];
  for (unsigned c = 0; c < 2; ++c) {
    auto* ch = new aiNodeAnim;
    ch->mNodeName = aiString("cube");
    ch->mNumPositionKeys = 2;
    // The first channel ends at x = 1 and the second at x = 2, so the written keys show which one
    // won.
    ch->mPositionKeys = new aiVectorKey[2]{{0, {0, 0, 0}}, {1, {float(c + 1), 0, 0}}};
    anim->mChannels[c] = ch;
  }
  scene->mAnimations = new aiAnimation*[1]{anim};
  scene->mNumAnimations = 1;

  GltfDocument doc;
  ConvertOptions options;
  options.all_animations = true;
  ASSERT_TRUE(convert_fbx_scene(doc, *scene, options, nullptr, {}, 2));
  ASSERT_EQ(doc.animations.size(), 1u);
  const Json& animation = doc.animations[0];
  // Four channels go in, two translations and two morphs, and one of each comes out. The dump
  // shows the animation when the count is off.
  ASSERT_EQ(animation["channels"].size(), 2u) << animation.dump();
  EXPECT_EQ(animation["channels"][0]["target"]["path"], "translation");
  EXPECT_EQ(animation["channels"][1]["target"]["path"], "weights");
  // A dropped channel must not leave its sampler behind, so there are as many samplers as
  // channels.
  EXPECT_EQ(animation["samplers"].size(), 2u);
  vossel::testing::TempDir dir;
  ASSERT_TRUE(finish_document(std::move(doc), dir.path() / "once.glb"));
  const tinygltf::Model model = testing::load_glb((dir.path() / "once.glb").string());
  // Reads a sampler's output as plain floats. Sampler 0 is the translation, with three floats per
  // key (2 x 3 = 6); sampler 1 holds weights, one scalar per element. This relies on samplers
  // being written in the order of the channels checked above.
  auto first_floats = [&](int sampler) {
    const auto& out = model.accessors.at(model.animations.at(0).samplers.at(sampler).output);
    const auto& view = model.bufferViews[out.bufferView];
    const auto* f = reinterpret_cast<const float*>(&model.buffers[view.buffer].data[view.byteOffset + out.byteOffset]);
    return std::vector<float>(f, f + out.count * (sampler == 0 ? 3 : 1));
  };
  EXPECT_EQ(first_floats(0), (std::vector<float>{0, 0, 0, 1, 0, 0}));  // the first channel's keys
  EXPECT_EQ(first_floats(1), std::vector<float>{0.25f});                // the first loaded mesh's weights
}

// Conversion progress is a share of the scene's triangles: without a count
// there is nothing to report, with one the fraction ends at 1.
TEST(SceneFeaturesTest, ConvertProgressNeedsATriangleCount) {
  struct Recorder : ConversionProgress {
    bool is_cancelled() const override { return false; }
    void report_progress(ConversionStage stage, float fraction) override {
      // Other stages may report too; only the fractions of the Convert stage are of interest here.
      if (stage == ConversionStage::Convert) fractions.push_back(fraction);
    }
    std::vector<float> fractions;
  };
  auto scene = make_scene();
  // One scene serves both rounds, while the recorder and the document are new each time so that
  // nothing carries over.
  for (std::uint64_t total : {0u, 1u}) {
    Recorder progress;
    GltfDocument doc;
    // No texture folder is given although the material names four images; the conversion must
    // succeed all the same.
    ASSERT_TRUE(convert_fbx_scene(doc, *scene, {}, &progress, {}, total)) << total;
    if (total == 0) {
      EXPECT_TRUE(progress.fractions.empty());
    } else {
      // Must be an ASSERT, since back() on an empty vector is undefined. With one triangle out of
      // one the last fraction is exactly 1, so plain equality will do.
      ASSERT_FALSE(progress.fractions.empty());
      EXPECT_EQ(progress.fractions.back(), 1.0f);
    }
  }
}

// A conversion that fails part way leaves nothing of its work in the
// caller's document: the node and mesh made before the failure are dropped.
TEST(SceneFeaturesTest, AFailedConversionLeavesTheDocumentEmpty) {
  struct CancelOnProgress : ConversionProgress {
    // Stays false for the first report and turns true after the second, so the conversion gets
    // some way in before it is told to stop.
    bool is_cancelled() const override { return reports > 1; }
    void report_progress(ConversionStage, float) override { ++reports; }
    int reports = 0;
  };
  struct Case {
    const char* name;
    bool cancel;
    ConvertError::Kind kind;
  } cases[] = {
      {"a node of lines after a triangle", false, ConvertError::Kind::NoTriangleGeometry},
      {"cancelled at the second mesh", true, ConvertError::Kind::Cancelled},
  };
  for (const Case& c : cases) {
    auto scene = testing::one_triangle_scene("tri");
    auto* wire = new aiNode("wire");
    wire->mParent = scene->mRootNode;
    wire->mMeshes = new unsigned[1]{1};
    wire->mNumMeshes = 1;
    // The existing child's pointer is copied before the old array goes. delete[] on an array of
    // pointers frees the array and not the nodes, so "tri" lives on as the first child and is
    // converted before "wire".
    auto** children = new aiNode*[2]{scene->mRootNode->mChildren[0], wire};
    delete[] scene->mRootNode->mChildren;
    scene->mRootNode->mChildren = children;
    scene->mRootNode->mNumChildren = 2;
    aiMesh* second = testing::one_triangle_mesh(false);
    // Turns the second mesh into a single line segment. The index array still has three entries,
    // of which the face now uses two.
    if (!c.cancel) {
      second->mPrimitiveTypes = aiPrimitiveType_LINE;
      second->mFaces[0].mNumIndices = 2;
    }
    auto** meshes = new aiMesh*[2]{scene->mMeshes[0], second};
    delete[] scene->mMeshes;
    scene->mMeshes = meshes;
    scene->mNumMeshes = 2;

    CancelOnProgress progress;
    GltfDocument doc;
    // The line case passes no progress object, so cancellation cannot be what made it fail.
    auto r = convert_fbx_scene(doc, *scene, {}, c.cancel ? &progress : nullptr, {}, 2);
    // The error may be read only when the result holds one, so a conversion that succeeds has to
    // end the test here.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_TRUE(doc.nodes.empty()) << c.name;
    EXPECT_TRUE(doc.meshes.empty()) << c.name;
    EXPECT_TRUE(doc.accessors.empty()) << c.name;
    EXPECT_TRUE(doc.bin.empty()) << c.name;
    EXPECT_TRUE(doc.scene_nodes.empty()) << c.name;
  }
}

// The bytes of accessor `index` as values of T, read from the document's buffer.
template <class T>
std::vector<T> accessor_values(const GltfDocument& doc, std::uint32_t index, std::size_t components) {
  // Follows accessor to view to buffer. Elements are taken as tightly packed, with no stride, and
  // T must match the accessor's component type because the bytes are copied without conversion.
  const Json& accessor = doc.accessors.at(index);
  const Json& view = doc.buffer_views.at(accessor["bufferView"].get<std::size_t>());
  // byteOffset is optional in glTF on both objects and counts as 0 when absent.
  const std::size_t offset = view.value("byteOffset", std::size_t{0}) + accessor.value("byteOffset", std::size_t{0});
  std::vector<T> out(accessor["count"].get<std::size_t>() * components);
  // Copying avoids reading floats through a pointer that may not be aligned for them. For three
  // vertices with four float components this is 12 x 4 = 48 bytes.
  std::memcpy(out.data(), doc.bin.data() + offset, out.size() * sizeof(T));
  return out;
}

// A vertex with six influences keeps the four largest, largest first and
// normalised; a vertex without any follows the first joint fully.
TEST(SceneFeaturesTest, SkinWeightsKeepTheFourLargestInfluences) {
  auto scene = std::make_unique<aiScene>();
  scene->mRootNode = new aiNode("root");
  constexpr unsigned kBones = 6;
  // Child 0 is the mesh node and children 1 to 6 are the bone nodes, hence the b + 1 below.
  scene->mRootNode->mChildren = new aiNode*[kBones + 1];
  scene->mRootNode->mNumChildren = kBones + 1;
  auto* body = new aiNode("body");
  body->mParent = scene->mRootNode;
  body->mMeshes = new unsigned[1]{0};
  body->mNumMeshes = 1;
  scene->mRootNode->mChildren[0] = body;
  auto* mesh = testing::one_triangle_mesh(false);
  // Vertex 0: bone b weighs (b + 1) / 20, the last two alike; vertex 1 has
  // bone 0 alone; vertex 2 none.
  const float weights[kBones] = {0.05f, 0.1f, 0.15f, 0.2f, 0.25f, 0.25f};
  mesh->mBones = new aiBone*[kBones];
  mesh->mNumBones = kBones;
  for (unsigned b = 0; b < kBones; ++b) {
    const std::string name = "b" + std::to_string(b);
    auto* node = new aiNode(name);
    node->mParent = scene->mRootNode;
    scene->mRootNode->mChildren[b + 1] = node;
    auto* bone = new aiBone;
    // A bone is tied to its node by name alone, so the two names must be equal.
    bone->mName = aiString(name);
    bone->mNumWeights = b == 0 ? 2 : 1;
    // Bone 0 also weighs vertex 1, at 0.5. As that vertex's only influence it must come out as 1
    // after normalising.
    bone->mWeights = b == 0 ? new aiVertexWeight[2]{{0, weights[0]}, {1, 0.5f}} : new aiVertexWeight[1]{{0, weights[b]}};
    mesh->mBones[b] = bone;
  }
  scene->mMeshes = new aiMesh*[1]{mesh};
  scene->mNumMeshes = 1;
  scene->mMaterials = new aiMaterial*[1]{new aiMaterial};
  scene->mNumMaterials = 1;

  GltfDocument doc;
  ConvertOptions options;
  options.all_animations = true;
  ASSERT_TRUE(convert_fbx_scene(doc, *scene, options, nullptr, {}, 1));
  const Json& attributes = doc.meshes.at(0)["primitives"][0]["attributes"];
  const auto joints_at = attributes["JOINTS_0"].get<std::uint32_t>();
  // Six joints fit in a byte, the smallest type glTF allows for joints.
  EXPECT_EQ(doc.accessors.at(joints_at)["componentType"], kUnsignedByte);
  // Four joints per vertex, numbered in the order of the mesh's bones and not by node. Vertex 0
  // keeps bones 4 and 5 (0.25 each, the lower index first), then 3 (0.2) and 2 (0.15); bones 0 and
  // 1 are dropped. Unused slots hold joint 0.
  EXPECT_EQ(accessor_values<std::uint8_t>(doc, joints_at, 4),
            (std::vector<std::uint8_t>{4, 5, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
  const auto w = accessor_values<float>(doc, attributes["WEIGHTS_0"].get<std::uint32_t>(), 4);
  ASSERT_EQ(w.size(), 12u);
  // The kept weights add up to 0.85, so they become about 0.294, 0.294, 0.235 and 0.176.
  const double kept = 0.25 + 0.25 + 0.2 + 0.15;
  EXPECT_FLOAT_EQ(w[1], float(0.25 / kept));
  EXPECT_FLOAT_EQ(w[2], float(0.2 / kept));
  EXPECT_FLOAT_EQ(w[3], float(0.15 / kept));
  // The tolerance is wider than for the other three, which leaves room for the largest weight to
  // take up a rounding remainder. The sum below is formed in double so that adding adds no float
  // error of its own.
  EXPECT_NEAR(w[0], 0.25 / kept, 1e-6);
  EXPECT_NEAR(double(w[0]) + w[1] + w[2] + w[3], 1.0, 1e-6);
  EXPECT_EQ(std::vector<float>(w.begin() + 4, w.end()), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0}));
}

// A skin belongs to the whole mesh: a part of it that no bone weighs still
// carries joints, each vertex following the first joint fully, so that it
// moves with the node's skin rather than standing still without a transform.
TEST(SceneFeaturesTest, EveryPrimitiveOfASkinnedMeshCarriesJoints) {
  auto scene = testing::one_triangle_scene("body");
  aiNode* body = scene->mRootNode->mChildren[0];
  auto* bone_node = new aiNode("bone");
  bone_node->mParent = scene->mRootNode;
  auto** children = new aiNode*[2]{body, bone_node};
  delete[] scene->mRootNode->mChildren;
  scene->mRootNode->mChildren = children;
  scene->mRootNode->mNumChildren = 2;
  delete[] body->mMeshes;
  body->mMeshes = new unsigned[2]{0, 1};
  body->mNumMeshes = 2;
  auto* bone = new aiBone;
  bone->mName = aiString("bone");
  bone->mNumWeights = 3;
  bone->mWeights = new aiVertexWeight[3]{{0, 1}, {1, 1}, {2, 1}};
  // Only the first of the node's two meshes gets a bone; the second stays without any.
  scene->mMeshes[0]->mBones = new aiBone*[1]{bone};
  scene->mMeshes[0]->mNumBones = 1;
  auto** meshes = new aiMesh*[2]{scene->mMeshes[0], testing::one_triangle_mesh(false)};
  delete[] scene->mMeshes;
  scene->mMeshes = meshes;
  scene->mNumMeshes = 2;

  // Without animations no skin is written, so neither primitive may carry joints or weights; with
  // them both must.
  for (bool animate : {false, true}) {
    GltfDocument doc;
    ConvertOptions options;
    options.all_animations = animate;
    ASSERT_TRUE(convert_fbx_scene(doc, *scene, options, nullptr, {}, 2));
    const Json& prims = doc.meshes.at(0)["primitives"];
    ASSERT_EQ(prims.size(), 2u);
    for (const Json& prim : prims) {
      ASSERT_EQ(prim["attributes"].contains("JOINTS_0"), animate) << animate;
      ASSERT_EQ(prim["attributes"].contains("WEIGHTS_0"), animate) << animate;
    }
    if (!animate) continue;
    ASSERT_EQ(doc.skins.size(), 1u);
    const Json& unweighed = prims[1]["attributes"];
    EXPECT_EQ(accessor_values<std::uint8_t>(doc, unweighed["JOINTS_0"].get<std::uint32_t>(), 4),
              std::vector<std::uint8_t>(12, 0));
    // Weight 1 on joint 0 for each of the three vertices. All-zero weights would not do, since
    // glTF requires a vertex's weights to sum to 1.
    EXPECT_EQ(accessor_values<float>(doc, unweighed["WEIGHTS_0"].get<std::uint32_t>(), 4),
              (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
  }
}

// Each node drawing a skinned mesh gets a skin of its own, whose inverse bind
// matrix is the bone's offset as columns with an affine bottom row whatever
// the file held there.
TEST(SceneFeaturesTest, NodesSharingASkinnedMeshGetOneAffineSkinEach) {
  auto scene = testing::one_triangle_scene("body");
  aiNode* body = scene->mRootNode->mChildren[0];
  // Moves body by 5 along Z, which gives the later check for a missing translation something to
  // catch. The twin keeps the identity.
  body->mTransformation = aiMatrix4x4(aiVector3D(1, 1, 1), aiQuaternion(), aiVector3D(0, 0, 5));
  auto* twin = new aiNode("twin");
  twin->mMeshes = new unsigned[1]{0};
  twin->mNumMeshes = 1;
  auto* bone_node = new aiNode("bone");
  twin->mParent = bone_node->mParent = scene->mRootNode;
  delete[] scene->mRootNode->mChildren;
  scene->mRootNode->mChildren = new aiNode*[3]{body, twin, bone_node};
  scene->mRootNode->mNumChildren = 3;
  auto* bone = new aiBone;
  bone->mName = aiString("bone");
  bone->mNumWeights = 3;
  bone->mWeights = new aiVertexWeight[3]{{0, 1}, {1, 1}, {2, 1}};
  // Assimp takes the values row by row: the translation 7, 8, 9 is the last column, and the bottom
  // row (0.5, 0, 0, 2) is deliberately not affine.
  bone->mOffsetMatrix = aiMatrix4x4(1, 0, 0, 7, 0, 2, 0, 8, 0, 0, 3, 9, 0.5f, 0, 0, 2);
  scene->mMeshes[0]->mBones = new aiBone*[1]{bone};
  scene->mMeshes[0]->mNumBones = 1;

  GltfDocument doc;
  ConvertOptions options;
  options.all_animations = true;
  ASSERT_TRUE(convert_fbx_scene(doc, *scene, options, nullptr, {}, 1));
  // The geometry is written once and shared; only the skins are doubled.
  ASSERT_EQ(doc.meshes.size(), 1u);
  ASSERT_EQ(doc.skins.size(), 2u);
  // The same matrix column by column, as glTF stores it. The 0.5 that would be fourth and the 2
  // that would be last are replaced by 0 and 1, while the scales 1, 2, 3 and the translation are
  // kept.
  const std::vector<float> columns{1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 7, 8, 9, 1};
  // Nodes 0 and 1 are body and twin, and the bone is node 2, in the order of the root's children.
  for (std::uint32_t node : {0u, 1u}) {
    SCOPED_TRACE(node);
    const Json& n = doc.nodes.at(node);
    EXPECT_FALSE(n.contains("translation"));
    const Json& skin = doc.skins.at(n["skin"].get<std::size_t>());
    EXPECT_EQ(skin["joints"], Json::array({2}));
    const auto ibm = skin["inverseBindMatrices"].get<std::uint32_t>();
    EXPECT_EQ(doc.accessors.at(ibm)["type"], "MAT4");
    EXPECT_EQ(accessor_values<float>(doc, ibm, 16), columns);
  }
  EXPECT_NE(doc.nodes[0]["skin"], doc.nodes[1]["skin"]);
}

// Normals are written at unit length; one too short to have a direction
// points along Z, and one whose squared length passes the float range keeps
// its direction.
TEST(SceneFeaturesTest, NormalsAreWrittenAtUnitLength) {
  const float r = float(1 / std::sqrt(2.0));
  // An input normal and the expected output. (3, 4, 0) has length 5 and gives (0.6, 0.8, 0).
  // Squaring 3e19 gives 9e38, above the float maximum of about 3.4e38, so a length computed in
  // float would be infinite and the direction lost. 1e-20 counts as too short, and a NaN component
  // also falls back to Z.
  struct Case {
    aiVector3D in;
    std::array<float, 3> out;
  } cases[] = {
      {{0, 0, 0}, {0, 0, 1}},           {{3, 4, 0}, {0.6f, 0.8f, 0}},
      {{1e-20f, 0, 0}, {0, 0, 1}},      {{3e19f, 0, 0}, {1, 0, 0}},
      {{-2e30f, 2e30f, 0}, {-r, r, 0}}, {{0, 0, std::nanf("")}, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in.x << " " << c.in.y << " " << c.in.z);
    auto scene = testing::one_triangle_scene("n");
    aiMesh* mesh = scene->mMeshes[0];
    // All three vertices get the same normal, so the nine floats read back repeat the expected
    // triple, which is why the loop compares with k % 3.
    mesh->mNormals = new aiVector3D[3]{c.in, c.in, c.in};
    GltfDocument doc;
    ASSERT_TRUE(convert_fbx_scene(doc, *scene, {}, nullptr, {}, 1));
    const Json& attributes = doc.meshes.at(0)["primitives"].at(0)["attributes"];
    const auto normals = accessor_values<float>(doc, attributes["NORMAL"].get<std::uint32_t>(), 3);
    ASSERT_EQ(normals.size(), 9u);
    for (std::size_t k = 0; k < 9; ++k) EXPECT_FLOAT_EQ(normals[k], c.out[k % 3]) << k;
  }
}

}  // namespace
}  // namespace tw2::convert3d
