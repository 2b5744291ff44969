/*
 * Runs convert_to_gltf and load_scene on corpus models and on small files written in place, then
 * checks either the resulting GLB or the kind of error. A test typically makes a TempDir, writes
 * or picks an input, converts it, and reads the output back through testing::load_glb to look at
 * nodes, materials, textures and accessors. Helpers at the top supply the corpus, the embedded
 * image bytes, and two sets of counts taken by separate routes: one from assimp's own import, one
 * from the written GLB. Small ConversionProgress subclasses decide when a run counts as cancelled.
 * The corpus folder is shared and only read; files that tests create go into their own temporary
 * folders.
 */
#include "tw2/convert3d/convert.hpp"

#include <assimp/Importer.hpp>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>
#include <vossel/testing/test_support.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>
#include <stdexcept>

#include "glb_check.hpp"
#include "tw2/convert3d/scene.hpp"

namespace tw2::convert3d {
namespace {

namespace fs = std::filesystem;
using vossel::testing::TempDir;

// A missing corpus records a failure but still returns the path, because EXPECT does not end the
// function. Callers that go on to iterate the folder then get a filesystem exception.
fs::path models() {
  fs::path p = TW2_ASSIMP_MODELS;
  EXPECT_TRUE(fs::exists(p)) << p << " missing: run scripts/bootstrap (assimp-testmodels)";
  return p;
}

// Walks the whole corpus and keeps regular files by extension alone, so damaged samples stay in
// the list and the caller has to accept clean refusals.
std::vector<fs::path> accepted_models() {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(models())) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    // The corpus also holds upper-case names such as box.FBX, which a direct comparison would
    // drop.
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (ext == ".fbx" || ext == ".obj" || ext == ".stl" || ext == ".ply" || ext == ".gltf" || ext == ".glb")
      out.push_back(e.path());
  }
  // Directory iteration has no defined order; sorting keeps the sequence of conversions and the
  // log comparable between runs.
  std::sort(out.begin(), out.end());
  return out;
}

// The bytes of every embedded image, one entry per image.
std::vector<std::vector<unsigned char>> image_bytes(const tinygltf::Model& model) {
  // Follows image to buffer view to buffer. An image without a buffer view has index -1, which
  // at() turns into an out_of_range exception instead of a stray read. The bytes are copied, so
  // the result outlives the model.
  std::vector<std::vector<unsigned char>> out;
  for (const auto& image : model.images) {
    const auto& view = model.bufferViews.at(image.bufferView);
    const auto& data = model.buffers.at(view.buffer).data;
    // The view's offset counts from the start of its buffer, so the image is the half-open range
    // from byteOffset to byteOffset + byteLength.
    out.emplace_back(data.begin() + view.byteOffset, data.begin() + view.byteOffset + view.byteLength);
  }
  return out;
}

// Sweeps the corpus with every option switched on. A model passes in one of two ways: it is
// refused with an expected error kind, or it is converted to a file that tinygltf reads, apart
// from the decoder gaps named below.
TEST(ConvertToGltf, EveryTestModelConvertsOrFailsCleanly) {
  TempDir dir;
  auto all = accepted_models();
  // Without a lower bound, an empty or half-fetched corpus would let the loop pass while testing
  // next to nothing.
  ASSERT_GT(all.size(), 100u);
  // The fields are set by position. As the later tests show, they are the name of one animation to
  // keep, all animations, preview materials, and polygon edges.
  ConvertOptions preview{std::nullopt, true, true, true};
  std::size_t ok = 0;
  for (const auto& in : all) {
    // One output name serves all models. A refused model leaves the previous result in place, so
    // the loop must continue before it reads the file.
    auto out = dir / "out.glb";
    auto r = convert_to_gltf(in, out, preview, nullptr);
    if (!r) {
      // Damaged or unsupported inputs of the corpus: a documented error, never a crash.
      // A glTF naming a file that is not there fails with the system's I/O text.
      EXPECT_TRUE(r.error().kind == ConvertError::Kind::Load || r.error().kind == ConvertError::Kind::NoTriangleGeometry ||
                  r.error().kind == ConvertError::Kind::Io)
          << in << ": " << r.error().text();
      // Refusals are printed because they do not fail the test one by one; only their total does,
      // at the end.
      std::cout << "refused " << fs::relative(in, models()).string() << ": " << r.error().text() << "\n";
      continue;
    }
    tinygltf::TinyGLTF loader;
    tinygltf::Model model;
    std::string err, warn;
    bool loaded = loader.LoadBinaryFromFile(&model, &err, &warn, out.string());
    bool image_codec_only = !loaded && err.find("image") != std::string::npos;  // tinygltf decodes PNG/JPEG only
    // Draco-compressed glTF passes through as it is; tinygltf has no Draco decoder.
    bool draco = !loaded && in.string().find("draco") != std::string::npos;
    EXPECT_TRUE(loaded || image_codec_only || draco) << in << ": " << err;
    if (loaded) {
      // Converted scenes embed each picture once, however many materials use it.
      auto bytes = image_bytes(model);
      std::string ext = in.extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
      // glTF and GLB inputs are left out of the duplicate check because they keep the images they
      // came with, repeats included.
      if (ext != ".gltf" && ext != ".glb") {
        // A set drops equal entries, so the sizes match exactly when no two images have the same
        // bytes.
        EXPECT_EQ(std::set(bytes.begin(), bytes.end()).size(), bytes.size()) << in;
      }
    }
    ++ok;
  }
  std::cout << ok << " of " << all.size() << " models converted\n";
  // Integer arithmetic rounds the bound down: with 150 models it is 450 / 4 = 112, so at least 113
  // must convert.
  EXPECT_GT(ok, all.size() * 3 / 4);
}

// The figures that both routes can produce. The defaulted comparison covers all four, so one
// EXPECT_EQ checks a whole model.
struct Counts {
  std::size_t nodes = 0, primitives = 0, vertices = 0, triangles = 0;
  bool operator==(const Counts&) const = default;
};

// gtest picks this operator up when a comparison fails, so the message shows readable counts
// instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Counts& c) {
  return o << c.nodes << " nodes, " << c.primitives << " primitives, " << c.vertices << " vertices, " << c.triangles
           << " triangles";
}

// Reference counts taken straight from assimp, without the converter. The post-processing flags
// are part of the expectation: triangulation sets the triangle count, joining sets the vertex
// count, and sorting by type splits mixed meshes. Changing a flag here changes what the converter
// is held to.
Counts assimp_counts(const fs::path& p) {
  Assimp::Importer imp;
  // Sets the limit used by aiProcess_LimitBoneWeights. Four influences per vertex fit one JOINTS_0
  // and WEIGHTS_0 pair in glTF.
  imp.SetPropertyInteger(AI_CONFIG_PP_LBW_MAX_WEIGHTS, 4);
  const aiScene* s = imp.ReadFile(p.string(), aiProcess_Triangulate | aiProcess_JoinIdenticalVertices |
                                                  aiProcess_SortByPType | aiProcess_LimitBoneWeights |
                                                  aiProcess_FlipUVs);
  Counts c;
  // A failed read gives all zeros, which cannot equal the counts of a GLB that holds geometry.
  if (!s) return c;
  // An explicit stack replaces recursion; visiting order does not matter for a count. The importer
  // owns the scene, so these pointers hold only until the function returns.
  std::vector<const aiNode*> stack{s->mRootNode};
  while (!stack.empty()) {
    const aiNode* n = stack.back();
    stack.pop_back();
    // The loader's root is not counted because the converter normally leaves it out and writes its
    // children as scene roots.
    if (n != s->mRootNode) ++c.nodes;
    for (unsigned i = 0; i < n->mNumChildren; ++i) stack.push_back(n->mChildren[i]);
  }
  for (unsigned i = 0; i < s->mNumMeshes; ++i) {
    const aiMesh* m = s->mMeshes[i];
    // After sorting by type a mesh holds a single kind of primitive, so for those that pass,
    // mNumFaces is the number of triangles.
    if (!(m->mPrimitiveTypes & aiPrimitiveType_TRIANGLE)) continue;
    ++c.primitives;
    c.vertices += m->mNumVertices;
    c.triangles += m->mNumFaces;
  }
  return c;
}

Counts glb_counts(const fs::path& p) {
  // This testing namespace holds the GLB helpers of these tests; it is neither gtest's ::testing
  // nor vossel::testing.
  auto model = testing::load_glb(p.string());
  Counts c;
  c.nodes = model.nodes.size();
  for (const auto& mesh : model.meshes)
    for (const auto& prim : mesh.primitives) {
      if (prim.mode == TINYGLTF_MODE_LINE) continue;  // polygon edges ride beside the triangles
      ++c.primitives;
      // Vertices are added per primitive, as assimp_counts adds them per mesh. Two triangle
      // primitives sharing one accessor would therefore count its vertices twice.
      c.vertices += model.accessors[prim.attributes.at("POSITION")].count;
      // Three indices make a triangle. This expects indexed primitives, since an absent index
      // accessor is -1 and does not address the list.
      c.triangles += model.accessors[prim.indices].count / 3;
    }
  return c;
}

// Compares the written GLB with an independent import of the same file, so lost nodes, merged
// meshes or changed vertex joining show up as a difference.
TEST(ConvertToGltf, CountsMatchAssimpsOwnImport) {
  TempDir dir;
  for (const char* rel : {"FBX/spider.fbx", "FBX/box.fbx", "FBX/huesitos.fbx", "OBJ/spider.obj", "OBJ/box.obj",
                          "OBJ/WusonOBJ.obj", "FBX/animation_with_skeleton.fbx"}) {
    fs::path in = models() / rel;
    ASSERT_TRUE(fs::exists(in)) << in;
    // Keeping the polygon edges reads the file in two steps: the triangles must not change.
    for (bool edges : {false, true}) {
      // Animations and preview materials stay off, leaving polygon edges as the one option that
      // varies between the two rounds.
      auto r = convert_to_gltf(in, dir / "m.glb", {std::nullopt, false, false, edges}, nullptr);
      ASSERT_TRUE(r) << rel << ": " << r.error().text();
      EXPECT_EQ(glb_counts(dir / "m.glb"), assimp_counts(in)) << rel << (edges ? " with edges" : "");
    }
  }
}

TEST(ConvertToGltf, TexturesAreEmbeddedOnceAndShared) {
  TempDir dir;
  fs::path in = models() / "FBX/embedded_ascii/box.FBX";
  ASSERT_TRUE(convert_to_gltf(in, dir / "t.glb", {std::nullopt, false, true, false}, nullptr));
  auto model = testing::load_glb((dir / "t.glb").string());
  EXPECT_GE(model.images.size(), 1u);
  auto bytes = image_bytes(model);
  EXPECT_EQ(std::set(bytes.begin(), bytes.end()).size(), bytes.size());  // no content embedded twice

  // The same picture under two names, clamped and repeated: one image, two samplers, two textures.
  auto png = models() / "glTF2/BoxTextured-glTF/CesiumLogoFlat.png";
  fs::copy_file(png, dir / "a.png");
  fs::copy_file(png, dir / "b.png");
  // A and C repeat a.png, while B clamps b.png. With the identical bytes merged, A and C need the
  // same image and sampler pair and B needs a second one: one image, two samplers, two textures
  // for three materials.
  vossel::testing::write_file(dir / "m.mtl", "newmtl A\nmap_Kd a.png\nnewmtl B\nmap_Kd -clamp on b.png\nnewmtl C\nmap_Kd a.png\n");
  // Each material gets a face of its own, so all three are in use and reach the output.
  vossel::testing::write_file(dir / "m.obj", "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n"
                                             "usemtl A\nf 1/1 2/2 3/3\nusemtl B\nf 1/1 3/3 2/2\nusemtl C\nf 2/2 1/1 3/3\n");
  ASSERT_TRUE(convert_to_gltf(dir / "m.obj", dir / "m.glb", {std::nullopt, false, true, false}, nullptr));
  auto shared = testing::load_glb((dir / "m.glb").string());
  EXPECT_EQ(shared.images.size(), 1u);
  EXPECT_EQ(shared.samplers.size(), 2u);
  EXPECT_EQ(shared.textures.size(), 2u);
  ASSERT_EQ(shared.materials.size(), 3u);
  // An index of -1 would mean no texture, so this catches a material that lost its picture during
  // the merging.
  for (const auto& m : shared.materials) EXPECT_GE(m.pbrMetallicRoughness.baseColorTexture.index, 0) << m.name;
}

// Shows which route a file takes by its name: .gltf in any case is packed directly, any other name
// goes to the scene loader, and .glb is copied.
TEST(ConvertToGltf, Dispatch) {
  TempDir dir;
  auto gltf = models() / "glTF2/BoxTextured-glTF/BoxTextured.gltf";
  fs::copy_file(gltf, dir / "Model.GLTF");
  // The glTF refers to its buffer and picture by relative name, so both have to lie beside the
  // copy.
  fs::copy_file(gltf.parent_path() / "BoxTextured0.bin", dir / "BoxTextured0.bin");
  fs::copy_file(gltf.parent_path() / "CesiumLogoFlat.png", dir / "CesiumLogoFlat.png");
  auto r = convert_to_gltf(dir / "Model.GLTF", dir / "a.glb", {}, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  // Zero convert and write times mark the direct route, where no scene is built. The .bak copy
  // below must show a time above zero.
  EXPECT_EQ(r->convert_time.count(), 0);
  EXPECT_EQ(r->write_time.count(), 0);

  // Not re-packed: the scene loader (which also reads glTF by content) takes it.
  fs::copy_file(gltf, dir / "model.gltf.bak");
  auto bak = convert_to_gltf(dir / "model.gltf.bak", dir / "b.glb", {}, nullptr);
  ASSERT_TRUE(bak) << bak.error().text();
  EXPECT_GT(bak->convert_time.count(), 0);

  // A GLB passes through unchanged after its header is checked.
  auto glb = models() / "glTF2/BoxTextured-glTF-Binary/BoxTextured.glb";
  ASSERT_TRUE(convert_to_gltf(glb, dir / "c.glb", {}, nullptr));
  EXPECT_EQ(vossel::testing::read_file(dir / "c.glb"), vossel::testing::read_file(glb));
  // The first four bytes are the right GLB magic, but the next four, where the version number
  // belongs, are the letters " but". Checking the magic alone would let this file through.
  vossel::testing::write_file(dir / "fake.glb", "glTF but not really");
  EXPECT_EQ(convert_to_gltf(dir / "fake.glb", dir / "d.glb", {}, nullptr).error().kind, ConvertError::Kind::Load);
}

// The system would open the name up to its NUL: another file, read or overwritten.
TEST(ConvertToGltf, APathHoldingANulNamesNoFile) {
  TempDir dir;
  // Built by count because the literal "\0" converts to an empty string, and the paths below would
  // then hold no NUL.
  const std::string nul(1, '\0');
  vossel::testing::write_file(dir / "tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  vossel::testing::write_file(dir / "keep.glb", "kept");
  // Control run: the same input converts under its plain name, so the failures below come from the
  // NUL.
  ASSERT_TRUE(convert_to_gltf(dir / "tri.obj", dir / "tri.glb", {}, nullptr));
  // Cut at the NUL, this name would be the existing tri.obj and the conversion would succeed. The
  // text after the NUL keeps the .obj extension.
  auto read = convert_to_gltf(dir / ("tri.obj" + nul + ".obj"), dir / "other.glb", {}, nullptr);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ConvertError::Kind::Io);
  EXPECT_FALSE(fs::exists(dir / "other.glb"));
  auto written = convert_to_gltf(dir / "tri.obj", dir / ("keep.glb" + nul + ".glb"), {}, nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ConvertError::Kind::Io);
  // Cut at its NUL, the output name would be keep.glb. Unchanged content shows that the file was
  // not opened for writing.
  EXPECT_EQ(vossel::testing::read_file(dir / "keep.glb"), "kept");
}

// The user is shown why the model could not be read, in the system's words.
TEST(ConvertToGltf, UnreadableMeshFailsWithTheSystemText) {
  TempDir dir;
  // A folder with a mesh extension: it exists and can be opened, but reading it as a file fails.
  fs::create_directories(dir / "folder.ply");
  // A sysfs attribute that opens but refuses every read (EINVAL), as a
  // failing disk would refuse a read midway.
  const fs::path refusing = "/sys/class/net/lo/speed";
  ASSERT_TRUE(fs::exists(refusing)) << refusing << " missing: sysfs is not mounted";
  fs::create_symlink(refusing, dir / "speed.stl");
  struct Case {
    const char* name;
    std::errc error;
  } cases[] = {{"none.stl", std::errc::no_such_file_or_directory},
               {"folder.ply", std::errc::is_a_directory},
               {"speed.stl", std::errc::invalid_argument}};
  for (const auto& c : cases) {
    auto r = convert_to_gltf(dir / c.name, dir / "out.glb", {}, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ConvertError::Kind::Io) << c.name;
    // Equality, not a search: the text must be the system's message alone, with no path or prefix
    // around it.
    EXPECT_EQ(r.error().text(), std::make_error_code(c.error).message()) << c.name;
    EXPECT_FALSE(fs::exists(dir / "out.glb")) << c.name;
  }
}

// Converts one animated file three ways: with defaults, with all animations, and with one chosen
// by name.
TEST(ConvertToGltf, SkinsAndAnimationsOnlyWhenAsked) {
  TempDir dir;
  fs::path in = models() / "FBX/animation_with_skeleton.fbx";
  auto plain = convert_to_gltf(in, dir / "a.glb", {}, nullptr);
  ASSERT_TRUE(plain) << plain.error().text();
  // The names are reported even when no animation is written, so a caller can offer a choice and
  // convert again with one of them.
  EXPECT_FALSE(plain->animation_names.empty());
  auto still = testing::load_glb((dir / "a.glb").string());
  EXPECT_TRUE(still.skins.empty());
  EXPECT_TRUE(still.animations.empty());

  ASSERT_TRUE(convert_to_gltf(in, dir / "b.glb", {std::nullopt, true, false, false}, nullptr));
  auto moving = testing::load_glb((dir / "b.glb").string());
  ASSERT_FALSE(moving.skins.empty());
  // Every reported name must stand for one written animation, neither dropped nor split.
  EXPECT_EQ(moving.animations.size(), plain->animation_names.size());
  for (const auto& mesh : moving.meshes)
    for (const auto& prim : mesh.primitives)
      if (prim.attributes.count("JOINTS_0")) {
        // 5121 is glTF's component type for unsigned bytes.
        EXPECT_EQ(moving.accessors[prim.attributes.at("JOINTS_0")].componentType, 5121);  // fewer than 256 joints
        // Skin attributes run parallel to the positions; a shorter accessor would leave vertices
        // without weights.
        EXPECT_EQ(moving.accessors[prim.attributes.at("WEIGHTS_0")].count,
                  moving.accessors[prim.attributes.at("POSITION")].count);
      }

  // A sampler's input accessor holds its key times, and its minimum is the first key. No key may
  // lie before time zero. at(0) also throws if the minimum was not written, which glTF requires
  // for these accessors.
  for (const auto& anim : moving.animations)
    for (const auto& sampler : anim.samplers) EXPECT_EQ(moving.accessors[sampler.input].minValues.at(0) >= 0, true);
  // A name in the first field selects that animation even though the flag for all of them is off.
  ASSERT_TRUE(convert_to_gltf(in, dir / "c.glb", {plain->animation_names.front(), false, false, false}, nullptr));
  EXPECT_EQ(testing::load_glb((dir / "c.glb").string()).animations.size(), 1u);
}

TEST(ConvertToGltf, SurfacesWithoutMaterialGetThePreviewMaterial) {
  TempDir dir;
  vossel::testing::write_file(dir / "plain.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3\nf 2 4 3\n");
  ASSERT_TRUE(convert_to_gltf(dir / "plain.obj", dir / "p.glb", {std::nullopt, false, true, false}, nullptr));
  auto model = testing::load_glb((dir / "p.glb").string());
  ASSERT_EQ(model.materials.size(), 1u);
  EXPECT_EQ(model.materials[0].name, "TW2 Preview Default");
  // The same file without the preview option must get no material at all, so the default one
  // belongs to previews alone.
  ASSERT_TRUE(convert_to_gltf(dir / "plain.obj", dir / "q.glb", {}, nullptr));
  EXPECT_TRUE(testing::load_glb((dir / "q.glb").string()).materials.empty());

  // Preview adjustments dim an untextured white and drop untextured emission.
  vossel::testing::write_file(dir / "w.mtl", "newmtl White\nKd 1 1 1\nKe 1 0 0\n");
  vossel::testing::write_file(dir / "w.obj", "mtllib w.mtl\nusemtl White\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  ASSERT_TRUE(convert_to_gltf(dir / "w.obj", dir / "w.glb", {std::nullopt, false, true, false}, nullptr));
  auto white = testing::load_glb((dir / "w.glb").string());
  ASSERT_EQ(white.materials.size(), 1u);
  // The file says 1 1 1 and the preview writes 0.7. The tolerance covers rounding of a value that
  // binary cannot hold exactly.
  EXPECT_NEAR(white.materials[0].pbrMetallicRoughness.baseColorFactor[0], 0.7, 1e-9);
  EXPECT_EQ(white.materials[0].emissiveFactor, (std::vector<double>{0, 0, 0}));  // reader's default: removed
}

// Converts each shape with and without edges and compares the two. The edges must be added as a
// second primitive that leaves the triangles as they were.
TEST(ConvertToGltf, PolygonEdgesOutlineFacesWithoutDiagonals) {
  TempDir dir;
  const std::string quad = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n";
  // A face with n corners gives n - 2 triangles but n edges, and a shared edge counts once. Two
  // quads therefore have 2 + 2 = 4 triangles and 4 + 4 - 1 = 7 edges, and the pentagon has 3 and
  // 5.
  struct Case {
    const char* name;
    std::string obj;
    std::size_t triangles, edges;
  } cases[] = {
      {"quad", quad + "f 1 2 3 4\n", 2, 4},
      {"two quads sharing an edge", quad + "v 2 0 0\nv 2 1 0\nf 1 2 3 4\nf 2 5 6 3\n", 4, 7},
      {"concave pentagon", "v 0 0 0\nv 4 0 0\nv 4 4 0\nv 2 1 0\nv 0 4 0\nf 1 2 3 4 5\n", 3, 5},
      // The line splits the mesh by primitive kind; the triangles keep their edges.
      {"triangle beside a line", quad + "f 1 2 3\nl 3 4\n", 1, 3},
  };
  for (const auto& c : cases) {
    vossel::testing::write_file(dir / "m.obj", c.obj);
    ASSERT_TRUE(convert_to_gltf(dir / "m.obj", dir / "plain.glb", {std::nullopt, false, true, false}, nullptr)) << c.name;
    auto r = convert_to_gltf(dir / "m.obj", dir / "edges.glb", {std::nullopt, false, true, true}, nullptr);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    auto plain = testing::load_glb((dir / "plain.glb").string());
    auto model = testing::load_glb((dir / "edges.glb").string());
    ASSERT_EQ(model.meshes.size(), 1u) << c.name;
    const auto& prims = model.meshes[0].primitives;
    // Exactly two, triangles then edges: the separate line in the last case must not turn up as a
    // third primitive.
    ASSERT_EQ(prims.size(), 2u) << c.name;
    ASSERT_EQ(plain.meshes[0].primitives.size(), 1u) << c.name;
    EXPECT_EQ(model.accessors[prims[0].indices].count, 3 * c.triangles) << c.name;
    EXPECT_EQ(model.accessors[prims[0].indices].count, plain.accessors[plain.meshes[0].primitives[0].indices].count);
    const auto& lines = prims[1];
    EXPECT_EQ(lines.mode, TINYGLTF_MODE_LINE) << c.name;
    // The same accessor index, not just equal data: the edges reuse the triangles' vertices and
    // add only indices.
    EXPECT_EQ(lines.attributes.at("POSITION"), prims[0].attributes.at("POSITION")) << c.name;
    // Line mode takes two indices per edge, so the quad's 4 edges need 8.
    EXPECT_EQ(model.accessors[lines.indices].count, 2 * c.edges) << c.name;
    // The mark in extras lets a viewer tell these outlines from ordinary lines.
    EXPECT_TRUE(lines.extras.Get("tw2PolygonEdges").Get<bool>()) << c.name;
    ASSERT_GE(lines.material, 0);
    const auto& mat = model.materials[lines.material];
    EXPECT_EQ(mat.name, "TW2 Polygon Edges") << c.name;
    EXPECT_EQ(mat.alphaMode, "BLEND") << c.name;
    // Alpha 0 with blending makes the edges invisible in a viewer that knows nothing of the mark.
    EXPECT_EQ(mat.pbrMetallicRoughness.baseColorFactor, (std::vector<double>{0, 0, 0, 0})) << c.name;
  }
}

TEST(ConvertToGltf, VertexAttributesFollowWhatTheMeshHas) {
  TempDir dir;
  // Two UV layers give two texture coordinate sets, one per vertex each.
  ASSERT_TRUE(convert_to_gltf(models() / "FBX/box_orphant_embedded_texture.fbx", dir / "uv.glb", {}, nullptr));
  auto two = testing::load_glb((dir / "uv.glb").string());
  ASSERT_FALSE(two.meshes.empty());
  const auto& prim = two.meshes[0].primitives.at(0);
  ASSERT_TRUE(prim.attributes.count("TEXCOORD_0"));
  ASSERT_TRUE(prim.attributes.count("TEXCOORD_1"));
  EXPECT_EQ(two.accessors[prim.attributes.at("TEXCOORD_1")].count, two.accessors[prim.attributes.at("POSITION")].count);

  // Normals come from the file only.
  const std::string tri = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\n";
  // Both inputs describe the same triangle; the second adds a normal and refers to it. Only then
  // may NORMAL appear, so a converter that computed missing normals would fail the first case.
  for (auto [obj, normals] : {std::pair{tri + "f 1/1 2/1 3/1\n", false}, std::pair{tri + "vn 0 0 1\nf 1/1/1 2/1/1 3/1/1\n", true}}) {
    vossel::testing::write_file(dir / "n.obj", obj);
    ASSERT_TRUE(convert_to_gltf(dir / "n.obj", dir / "n.glb", {}, nullptr));
    auto model = testing::load_glb((dir / "n.glb").string());
    const auto& p = model.meshes.at(0).primitives.at(0);
    EXPECT_EQ(p.attributes.count("NORMAL"), normals ? 1u : 0u) << obj;
    // The file has one vt layer, so a second coordinate set would be invented.
    EXPECT_FALSE(p.attributes.count("TEXCOORD_1")) << obj;
  }
}

// Lines in an object of their own make a mesh without triangles, and that refuses the whole scene
// even when another object has some. The line beside a triangle in the polygon edge test shares
// its object and is accepted.
TEST(ConvertToGltf, AMeshOfLinesAloneFailsTheScene) {
  TempDir dir;
  vossel::testing::write_file(dir / "mixed.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\no tri\nf 1 2 3\no wire\nl 2 3\n");
  for (fs::path in : {models() / "OBJ/testline.obj", dir / "mixed.obj"}) {
    auto r = convert_to_gltf(in, dir / "l.glb", {}, nullptr);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().kind, ConvertError::Kind::NoTriangleGeometry) << in;
  }
}

// Some formats put their meshes on the loader's root node, which is then
// written; otherwise the root is left out and its children are the roots.
TEST(ConvertToGltf, MeshesOnTheLoadersRootAreKept) {
  TempDir dir;
  // OFF is the format here whose mesh lands on the root node; the OBJ beside it puts the mesh on a
  // child. Both must end up with the same structure.
  vossel::testing::write_file(dir / "t.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
  vossel::testing::write_file(dir / "t.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\no tri\nf 1 2 3\n");
  for (const char* name : {"t.off", "t.obj"}) {
    SCOPED_TRACE(name);
    auto r = convert_to_gltf(dir / name, dir / "r.glb", {}, nullptr);
    ASSERT_TRUE(r) << r.error().text();
    auto model = testing::load_glb((dir / "r.glb").string());
    ASSERT_EQ(model.meshes.size(), 1u);
    ASSERT_EQ(model.scenes.size(), 1u);
    int with_mesh = 0;
    // The file has one mesh, so index 0 is the only valid reference, and nodes without a mesh hold
    // -1. A total of 1 means the mesh is placed once, neither lost nor repeated.
    for (const auto& node : model.nodes) with_mesh += node.mesh == 0;
    EXPECT_EQ(with_mesh, 1);
    // glTF allows only nodes without a parent as scene roots, so no node may list one among its
    // children.
    for (int root : model.scenes[0].nodes)
      for (const auto& node : model.nodes)
        EXPECT_EQ(std::count(node.children.begin(), node.children.end(), root), 0) << "a scene root has no parent";
  }
}

TEST(ConvertToGltf, AnStlCountingNoTrianglesFailsWithoutOutput) {
  TempDir dir;
  // A complete binary STL: the 80-byte header and a 32-bit triangle count of zero, 84 bytes in
  // all. The file is well formed, hence the missing geometry error and not a load error.
  vossel::testing::write_file(dir / "empty.stl", std::string(80, ' ') + std::string(4, '\0'));
  auto r = convert_to_gltf(dir / "empty.stl", dir / "e.glb", {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConvertError::Kind::NoTriangleGeometry);
  EXPECT_FALSE(fs::exists(dir / "e.glb"));
}

TEST(ConvertToGltf, CancelledInsideALargeMesh) {
  TempDir dir;
  // 100 x 100 quads: 20000 triangles in one mesh.
  std::string obj;
  // 100 quads in a row need 101 vertices, so both loops include 100.
  for (int y = 0; y <= 100; ++y)
    for (int x = 0; x <= 100; ++x) obj += "v " + std::to_string(x) + " " + std::to_string(y) + " 0\n";
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) {
      // OBJ indices start at 1 and a row holds 101 vertices. For x = 0, y = 0 the corners are 1,
      // 2, 103 and 102, running round the quad; in any other order the face would cross itself.
      int a = y * 101 + x + 1;
      obj += "f " + std::to_string(a) + " " + std::to_string(a + 1) + " " + std::to_string(a + 102) + " " +
             std::to_string(a + 101) + "\n";
    }
  vossel::testing::write_file(dir / "grid.obj", obj);
  // Cancels once the conversion reports that part of the mesh is done.
  class CancelMidway : public ConversionProgress {
   public:
    bool is_cancelled() const override { return cancelled; }
    void report_progress(ConversionStage stage, float fraction) override {
      // Both bounds are strict, so reports at the start or end of the stage do not cancel. If no
      // report came from inside the mesh, the conversion would succeed and the test would fail.
      if (stage == ConversionStage::Convert && fraction > 0 && fraction < 1) cancelled = true;
    }
    bool cancelled = false;
  } progress;
  auto r = convert_to_gltf(dir / "grid.obj", dir / "g.glb", {}, &progress);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConvertError::Kind::Cancelled);
}

// Checks how OBJ material values become glTF factors, with one plain material and one whose
// emission exceeds the range of a factor.
TEST(ConvertToGltf, MaterialFactorsFromClassicMaterials) {
  TempDir dir;
  vossel::testing::write_file(dir / "m.mtl", "newmtl Shiny\nKd 0.5 0.25 1\nNs 20\nnewmtl Glow\nKd 0.2 0.2 0.2\nKe 2 1 0\n");
  vossel::testing::write_file(dir / "m.obj", "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\n"
                                             "usemtl Shiny\nf 1 2 3\nusemtl Glow\nf 1 3 2\n");
  ASSERT_TRUE(convert_to_gltf(dir / "m.obj", dir / "m.glb", {}, nullptr));
  auto model = testing::load_glb((dir / "m.glb").string());
  ASSERT_EQ(model.materials.size(), 2u);
  for (const auto& m : model.materials) {
    if (m.name == "Shiny") {
      // Exact comparison works because 0.5, 0.25 and 1 have exact binary forms and survive the
      // step through float.
      EXPECT_EQ(m.pbrMetallicRoughness.baseColorFactor, (std::vector<double>{0.5, 0.25, 1.0, 1.0}));
      // Roughness follows from the specular exponent as sqrt(2 / (Ns + 2)): Ns 20 gives sqrt(2 /
      // 22), about 0.30.
      EXPECT_NEAR(m.pbrMetallicRoughness.roughnessFactor, std::sqrt(2.0 / 22.0), 1e-6);
      EXPECT_EQ(m.pbrMetallicRoughness.metallicFactor, 0.0);
      EXPECT_TRUE(m.extensions.empty());
    } else {
      EXPECT_EQ(m.name, "Glow");
      // Too bright for a factor: the hue stays and the strength goes to the extension.
      EXPECT_EQ(m.emissiveFactor, (std::vector<double>{1.0, 0.5, 0.0}));
      ASSERT_TRUE(m.extensions.count("KHR_materials_emissive_strength"));
      EXPECT_EQ(m.extensions.at("KHR_materials_emissive_strength").Get("emissiveStrength").GetNumberAsDouble(), 2.0);
    }
  }
  // The extension must be declared once for the file, and nothing else may be listed.
  EXPECT_EQ(model.extensionsUsed, (std::vector<std::string>{"KHR_materials_emissive_strength"}));
}

// Cancelled from the very first query, so any work done before a run asks becomes visible as a
// different error or an output file.
class Cancelled : public ConversionProgress {
 public:
  bool is_cancelled() const override { return true; }
  void report_progress(ConversionStage, float) override {}
};

TEST(ConvertToGltf, CancelledBeforeOpeningAPointCloud) {
  TempDir dir;
  Cancelled c;
  auto r = convert_to_gltf(dir / "scan.LAZ", dir / "x.glb", {}, &c);  // does not exist: never opened
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConvertError::Kind::Cancelled);
  // This input does exist, so here the cancellation has to win over a conversion that would
  // otherwise succeed.
  auto s = convert_to_gltf(models() / "OBJ/box.obj", dir / "y.glb", {}, &c);
  EXPECT_EQ(s.error().kind, ConvertError::Kind::Cancelled);
  EXPECT_FALSE(fs::exists(dir / "y.glb"));
}

TEST(ConvertToGltf, CancelledBeforeReadingAMeshOrGltfFile) {
  TempDir dir;
  Cancelled c;
  // None exists: a read would answer an input error instead.
  for (const char* name : {"part.stl", "part.PLY", "scene.gltf"}) {
    auto r = convert_to_gltf(dir / name, dir / "x.glb", {}, &c);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, ConvertError::Kind::Cancelled) << name;
    EXPECT_FALSE(fs::exists(dir / "x.glb")) << name;
  }
}

// Cancelled before the copy is read, or after it is checked and before it is written.
TEST(ConvertToGltf, ACancelledGlbIsNotCopied) {
  // Answers "not cancelled" until the given call and "cancelled" from then on: 1 stops at the
  // first check, 2 lets one check pass. The test thus relies on the copy asking at least twice
  // before it writes.
  class CancelledFromCall : public ConversionProgress {
   public:
    explicit CancelledFromCall(int first) : first_(first) {}
    bool is_cancelled() const override { return ++calls_ >= first_; }
    void report_progress(ConversionStage, float) override {}

   private:
    int first_;
    // Mutable because is_cancelled is const yet has to count its calls.
    mutable int calls_ = 0;
  };
  TempDir dir;
  auto glb = models() / "glTF2/BoxTextured-glTF-Binary/BoxTextured.glb";
  for (int first : {1, 2}) {
    CancelledFromCall progress(first);
    auto r = convert_to_gltf(glb, dir / "c.glb", {}, &progress);
    ASSERT_FALSE(r) << first;
    EXPECT_EQ(r.error().kind, ConvertError::Kind::Cancelled) << first;
    EXPECT_FALSE(fs::exists(dir / "c.glb")) << first;
  }
}

TEST(ConvertToGltf, AProgressObjectThatThrowsOnceCancelledEndsTheLoadAsCancelled) {
  // Cancelled from another thread while the load runs; the object then
  // refuses further reports by throwing out of the loader.
  class ThrowsWhenCancelled : public ConversionProgress {
   public:
    explicit ThrowsWhenCancelled(int at) : at_(at) {}
    bool is_cancelled() const override { return cancelled; }
    void report_progress(ConversionStage stage, float) override {
      // Reports of other stages are not counted, because the stage is tested before the counter is
      // raised.
      if (stage != ConversionStage::Load || ++calls_ < at_) return;
      // The flag is set before the throw, so whoever catches the exception can ask is_cancelled
      // and tell a cancellation from a broken loader.
      cancelled = true;
      throw std::runtime_error("progress refused");
    }
    bool cancelled = false;

   private:
    int at_;
    int calls_ = 0;
  };
  // Moves the throw one report later each round, so that it leaves the loader from different
  // places, with and without the edge pass.
  for (bool edges : {false, true})
    for (int at = 1; at <= 30; ++at) {
      ThrowsWhenCancelled progress(at);
      auto r = load_scene(models() / "OBJ/spider.obj", &progress, edges);
      // Fewer than `at` load reports were made, so nothing was thrown and later values of `at`
      // would not throw either.
      if (!progress.cancelled) break;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ConvertError::Kind::Cancelled) << edges << " " << at << " " << r.error().text();
    }
}

TEST(ConvertToGltf, InputsTheSceneLoaderCannotReadFailToLoad) {
  TempDir dir;
  fs::create_directories(dir / "folder.obj");
  vossel::testing::write_file(dir / "unknown.xyz", "neither a scene nor a mesh\n");
  vossel::testing::write_file(dir / "empty.fbx", "");
  for (const char* name : {"folder.obj", "unknown.xyz", "empty.fbx", "missing.obj"}) {
    // Tried through load_scene and again through convert_to_gltf, so the kind must survive the way
    // up unchanged.
    auto loaded = load_scene(dir / name, nullptr);
    ASSERT_FALSE(loaded) << name;
    EXPECT_EQ(loaded.error().kind, ConvertError::Kind::Load) << name;
    auto r = convert_to_gltf(dir / name, dir / "out.glb", {}, nullptr);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, ConvertError::Kind::Load) << name << " " << r.error().text();
    EXPECT_FALSE(fs::exists(dir / "out.glb")) << name;
  }
}

// A binary FBX whose records each hold the next, `depth` levels deep.
std::string nested_binary_fbx(std::uint32_t version, std::size_t depth) {
  // A record header is three numbers and one byte for the name length. The numbers have 64 bits
  // from version 7500 on and 32 bits before: 3 * 8 + 1 = 25 or 3 * 4 + 1 = 13.
  const std::uint64_t head = version >= 7500 ? 25 : 13;
  // A record is its header and one-letter name, then, when it holds one, its
  // child and the empty record that closes the list.
  std::vector<std::uint64_t> size(depth + 1, 0);
  // Filled from the innermost record outwards, as a record's size includes its child's. The extra
  // last entry stays 0 and marks "no child". With head 13 and depth 2, size[1] = 14 and size[0] =
  // 14 + 14 + 13 = 41.
  for (std::size_t k = depth; k-- > 0;) size[k] = head + 1 + (size[k + 1] ? size[k + 1] + head : 0);
  // The length is given because the literal holds NUL bytes, at which the string would otherwise
  // end.
  std::string out("Kaydara FBX Binary  \0\x1a\0", 23);
  auto append = [&](std::uint64_t v, std::size_t bytes) { out.append(reinterpret_cast<const char*>(&v), bytes); };
  append(version, 4);
  // The first record starts after 23 bytes of signature and 4 of version. Positions in the format
  // count from the start of the file.
  std::uint64_t at = 27;
  for (std::size_t k = 0; k < depth; ++k) {
    // A record stores the position where it ends, not its length, so the current offset is added
    // to its size.
    append(at + size[k], head == 25 ? 8 : 4);
    append(0, head == 25 ? 16 : 8);  // no properties
    out += "\x01M";
    // With no properties, the child begins right after the header and the one-letter name.
    at += head + 1;
  }
  // The closing records of all levels fall together at the end: one for each of the depth - 1
  // records that hold a child. For depth 2 and head 13 that is 28 bytes of records plus 13 zeros,
  // matching size[0] = 41.
  out.append((depth - 1) * head, '\0');
  // One more empty record closes the list at the top of the file.
  return out + std::string(head, '\0');
}

// The reader follows nesting by recursion: 200000 levels in a file of a few
// megabytes ended the converting process on a stack overflow.
TEST(ConvertToGltf, FbxNestedPastTheLimitIsRefusedBeforeTheReader) {
  TempDir dir;
  // Objects is the first open level and the loop adds depth - 1 more, so `depth` closing braces
  // balance the text. The header block is closed before that and adds nothing.
  auto text = [](std::size_t depth, const std::string& filler) {
    std::string out = "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n FBXVersion: 7400\n}\nObjects:  {\n" + filler;
    for (std::size_t i = 1; i < depth; ++i) out += "Model: 1, \"Model::a\", \"Null\" {\n";
    return out + std::string(depth, '}');
  };
  // Used inside a string, inside a comment and in an OBJ. None of these is FBX nesting, so a plain
  // count of braces would refuse them wrongly.
  const std::string braces(20000, '{');
  const struct {
    const char* name;
    std::string content;
    bool refused;
  } cases[] = {
      {"deep.fbx", text(200000, ""), true},
      {"deep.FBX", text(200000, ""), true},
      {"deep-7400.fbx", nested_binary_fbx(7400, 200000), true},
      {"deep-7500.fbx", nested_binary_fbx(7500, 200000), true},
      {"deep-binary.bin", nested_binary_fbx(7400, 200000), true},
      {"at-limit.fbx", text(256, ""), false},
      {"at-limit-binary.fbx", nested_binary_fbx(7500, 256), false},
      {"quoted.fbx", text(3, "Comment: \"" + braces + "\"\n; " + braces + "\n"), false},
      // Braces count in a text FBX only: other formats have other nesting.
      {"braces.obj", braces, false},
  };
  for (const auto& c : cases) {
    vossel::testing::write_file(dir / c.name, c.content);
    auto r = convert_to_gltf(dir / c.name, dir / "out.glb", {}, nullptr);
    // Only this exact message counts as refused. The other cases may convert or fail for a
    // different reason; what matters is that the nesting check lets them pass.
    const bool refused = !r && r.error().text() == "failed to load file: FBX nesting deeper than 256 levels";
    EXPECT_EQ(refused, c.refused) << c.name << ": " << (r ? std::string("converted") : r.error().text());
  }
}

TEST(ConvertToGltf, ALoadFailureNamingAFileOutsideUtf8ReadsAsUtf8) {
  TempDir dir;
  // The byte 0xFE cannot occur in UTF-8. The file does not exist, so the load fails and its
  // message has to name the path.
  auto r = load_scene(dir / "n\xFE.fbx", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConvertError::Kind::Load);
  // In utf8_lossy, 0xFE matches none of the lead byte patterns, so its length is 0 and it is
  // replaced by the three bytes of U+FFFD while the letters around it stay.
  EXPECT_NE(r.error().text().find("n\xEF\xBF\xBD.fbx"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find('\xFE'), std::string::npos);
}

// The model file is the one the caller named, wherever a link leads and
// whether the path is absolute or relative to the working folder; its side
// files are looked up beside the name given, not beside a link's target.
TEST(ConvertToGltf, TheNamedModelFileLoadsWhereverItLies) {
  TempDir dir;
  fs::create_directories(dir / "shared/mat");
  fs::create_directories(dir / "model");
  vossel::testing::write_file(dir / "shared/mat/m.mtl", "newmtl Green\nKd 0 1 0\n");
  vossel::testing::write_file(dir / "shared/real.obj",
                              "mtllib mat/m.mtl\nusemtl Green\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  // The library mat/m.mtl lies below shared, not below model. Seen from the link it cannot be
  // found, which makes the colour a sign of the folder that was searched.
  fs::create_symlink(dir / "shared/real.obj", dir / "model/link.obj");
  struct Case {
    const char* name;
    fs::path model;
    bool green;  // the material library beside the file the link names is not beside the link
  } cases[] = {
      {"linked to another folder", dir / "model/link.obj", false},
      {"relative with a folder", "shared/real.obj", true},
      {"relative to a link", "model/link.obj", false},
  };
  // Changes the working folder of the whole process and puts it back in the destructor, also when
  // an ASSERT leaves the test early. It is declared after dir and so destroyed first: the process
  // has left the temporary folder before that goes away.
  struct WorkingFolder {
    // Member initialisers run before the constructor body, so this records the old folder before
    // it is changed.
    fs::path before = fs::current_path();
    explicit WorkingFolder(const fs::path& to) { fs::current_path(to); }
    ~WorkingFolder() { fs::current_path(before); }
  } working(dir.path());
  for (const Case& c : cases) {
    auto loaded = load_scene(c.model, nullptr);
    // A library that is not found costs the colour, not the load.
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text();
    EXPECT_EQ(scene_triangle_count(loaded->scene()), 1u) << c.name;
    bool green = false;
    for (unsigned i = 0; i < loaded->scene().mNumMaterials; ++i) {
      aiColor3D diffuse;
      // The colour counts only if the material has one. Exact comparison is fine for components of
      // 0 and 1.
      green |= loaded->scene().mMaterials[i]->Get(AI_MATKEY_COLOR_DIFFUSE, diffuse) == AI_SUCCESS &&
               diffuse == aiColor3D(0, 1, 0);
    }
    EXPECT_EQ(green, c.green) << c.name;
  }
}

TEST(ConvertToGltf, SideFilesStayInsideTheModelFolder) {
  TempDir dir;
  fs::create_directories(dir / "model");
  vossel::testing::write_file(dir / "outside.mtl", "newmtl Red\nKd 1 0 0\n");
  vossel::testing::write_file(dir / "model/inside.mtl", "newmtl Green\nKd 0 1 0\n");
  // Two library names that both point outside the model folder: one climbs out of it, the other is
  // absolute and does not exist.
  for (auto [lib, expect_colour] : {std::pair{"../outside.mtl", false}, std::pair{"/nowhere/inside.mtl", true}}) {
    vossel::testing::write_file(dir / "model/m.obj", std::string("mtllib ") + lib +
                                                         "\nusemtl Red\nusemtl Green\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    auto r = convert_to_gltf(dir / "model/m.obj", dir / "m.glb", {}, nullptr);
    // Refusing a side file must not refuse the model; the geometry still converts.
    ASSERT_TRUE(r) << r.error().text();
    auto model = testing::load_glb((dir / "m.glb").string());
    bool green = false, red = false;
    for (const auto& m : model.materials) {
      // Name and colour are checked together, because the name also stands in the OBJ while the
      // colour is found only in the library.
      green |= m.name == "Green" && m.pbrMetallicRoughness.baseColorFactor[1] == 1.0;
      red |= m.name == "Red" && m.pbrMetallicRoughness.baseColorFactor[0] == 1.0;
    }
    EXPECT_FALSE(red) << lib;                 // the file outside the folder was never read
    EXPECT_EQ(green, expect_colour) << lib;  // an absolute name falls back to its base name inside
  }
}

}  // namespace
}  // namespace tw2::convert3d
