// Material conversion on a one-triangle scene built in memory, so each case
// sets exactly the material properties it is about.
#include <assimp/material.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scene_fixtures.hpp"
#include "texture_fixtures.hpp"
#include "tw2/convert3d/scene.hpp"
#include "vossel/testing/test_support.hpp"

namespace tw2::convert3d {
namespace {

// The scene owns what is hung on it here: aiScene's destructor deletes the materials and then the
// array that holds them, so the material has to come from new and the array from new[]. The name
// is set before fill runs, so a case can add to the material but starts from one that is already
// named "m".
std::unique_ptr<aiScene> material_scene(const std::function<void(aiMaterial&)>& fill) {
  auto scene = testing::one_triangle_scene("tri");
  auto* mat = new aiMaterial;
  aiString name("m");
  mat->AddProperty(&name, AI_MATKEY_NAME);
  fill(*mat);
  scene->mMaterials = new aiMaterial*[1]{mat};
  // Has to match the length of the array above, since the destructor and the converter go by this
  // count.
  scene->mNumMaterials = 1;
  return scene;
}

// Names a file for the first texture (index 0) of the given type, which is the one slot per type
// these tests use. AddProperty copies the value into the material, so the local string may go away
// on return.
void set_texture(aiMaterial& m, aiTextureType type, const char* file) {
  aiString path(file);
  m.AddProperty(&path, AI_MATKEY_TEXTURE(type, 0));
}

struct Converted {
  GltfDocument doc;
  Json material;
};

// Builds the scene, converts it and hands back the whole document along with its first material.
// The base folder is where the texture names are looked up. A failed conversion is noted with
// EXPECT_TRUE because an ASSERT needs a function returning void; the material then stays null if
// none was written, and the caller's own checks report the rest.
Converted convert_material_scene(const std::filesystem::path& base, const std::function<void(aiMaterial&)>& fill,
                                 bool preview = false) {
  auto scene = material_scene(fill);
  Converted out;
  ConvertOptions options;
  options.preview_adjustments = preview;
  EXPECT_TRUE(convert_fbx_scene(out.doc, *scene, options, nullptr, base, 1));
  // A copy, not a reference: the tests index it with the non-const operator[], which adds a null
  // member for a missing key, and that must not change the document they also look at.
  if (!out.doc.materials.empty()) out.material = out.doc.materials[0];
  return out;
}

// A temporary folder that has to outlive the conversion, since the converter reads the files from
// it.
struct TextureFolder {
  vossel::testing::TempDir dir;
  void write(const char* name, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before a conversion starts. Binary mode keeps image bytes unchanged.
    // Folders in the name are not created, so they have to exist beforehand.
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
  }
};

TEST(MaterialTest, ALaterMapStandsInOnlyForAnAbsentOneNotForOneThatFailsToLoad) {
  TextureFolder folder;
  folder.write("stand_in.png", testing::grey_png(2, 2, 128));
  const struct {
    const char* name;
    aiTextureType first, stand_in;
    bool in_pbr;
    const char* key;  // where the stand-in would land
  } cases[] = {
      {"base colour before diffuse", aiTextureType_BASE_COLOR, aiTextureType_DIFFUSE, true, "baseColorTexture"},
      {"normal map before bump", aiTextureType_NORMALS, aiTextureType_HEIGHT, false, "normalTexture"},
  };
  for (const auto& c : cases) {
    for (bool first_present : {false, true}) {
      auto got = convert_material_scene(folder.dir.path(), [&](aiMaterial& m) {
        if (first_present) set_texture(m, c.first, "absent.png");
        set_texture(m, c.stand_in, "stand_in.png");
      });
      // In glTF the base colour and metallic-roughness textures sit inside pbrMetallicRoughness,
      // the normal, occlusion and emissive ones directly in the material. Both branches are
      // lvalues of the same type, so this binds to the material's own member and copies nothing.
      const Json& holder = c.in_pbr ? got.material["pbrMetallicRoughness"] : got.material;
      EXPECT_EQ(holder.contains(c.key), !first_present) << c.name << " " << first_present << ": " << got.material.dump();
      EXPECT_EQ(got.doc.images.size(), first_present ? 0u : 1u) << c.name << " " << first_present;
    }
  }
}

// The embedded bytes of the image a texture shows.
std::string texture_image_bytes(const GltfDocument& doc, const Json& info) {
  // Follows the glTF chain of indices: texture info to texture, its source to an image, its
  // bufferView to a range of the binary chunk. at() throws on a missing key or an index out of
  // range, so a broken link fails the test instead of reading other bytes.
  const Json& texture = doc.textures.at(info.at("index").get<std::size_t>());
  const Json& image = doc.images.at(texture.at("source").get<std::size_t>());
  const Json& view = doc.buffer_views.at(image.at("bufferView").get<std::size_t>());
  // glTF lets a view leave out byteOffset when it is 0, hence the default.
  const auto start = doc.bin.begin() + view.value("byteOffset", std::ptrdiff_t{0});
  return std::string(start, start + view.at("byteLength").get<std::ptrdiff_t>());
}

// The two files hold different greys, 30 and 220, so the embedded bytes tell which one was chosen.
// With or without the classic map the result has to be the PBR file, and the image count of 1
// shows that the losing map is not embedded as well.
TEST(MaterialTest, ThePbrMapOfASlotComesBeforeItsClassicMap) {
  TextureFolder folder;
  const std::string pbr_png = testing::grey_png(2, 2, 30), classic_png = testing::grey_png(2, 2, 220);
  folder.write("pbr.png", pbr_png);
  folder.write("classic.png", classic_png);
  const struct {
    const char* key;
    aiTextureType pbr, classic;
  } cases[] = {
      {"emissiveTexture", aiTextureType_EMISSION_COLOR, aiTextureType_EMISSIVE},
      {"normalTexture", aiTextureType_NORMAL_CAMERA, aiTextureType_NORMALS},
  };
  for (const auto& c : cases) {
    for (bool classic_too : {false, true}) {
      auto got = convert_material_scene(folder.dir.path(), [&](aiMaterial& m) {
        set_texture(m, c.pbr, "pbr.png");
        if (classic_too) set_texture(m, c.classic, "classic.png");
      });
      // Has to stop the test on failure: the lookup below would otherwise insert a null for the
      // missing key, and reading its index would throw.
      ASSERT_TRUE(got.material.contains(c.key)) << c.key << " " << classic_too << ": " << got.material.dump();
      EXPECT_EQ(texture_image_bytes(got.doc, got.material[c.key]), pbr_png) << c.key << " " << classic_too;
      EXPECT_EQ(got.doc.images.size(), 1u) << c.key << " " << classic_too;
    }
  }
}

// A use flag of 0 makes a PBR map count as not set, unlike a map that fails to load, so the
// classic map may take its place. Where the table has no classic map the key has to be missing and
// the image list empty, which shows that the switched-off file is not embedded either. A flag of 1
// leaves the texture in place.
TEST(MaterialTest, APbrMapSwitchedOffByItsUseFlagIsLeftOut) {
  TextureFolder folder;
  const std::string classic_png = testing::grey_png(2, 2, 220);
  folder.write("pbr.png", testing::grey_png(2, 2, 30));
  folder.write("classic.png", classic_png);
  const struct {
    aiTextureType pbr;
    const char* use_flag;
    aiTextureType classic;  // what stands in, NONE when nothing
    bool in_pbr;
    const char* key;
  } cases[] = {
      {aiTextureType_BASE_COLOR, "$mat.useColorMap", aiTextureType_DIFFUSE, true, "baseColorTexture"},
      {aiTextureType_EMISSION_COLOR, "$mat.useEmissiveMap", aiTextureType_EMISSIVE, false, "emissiveTexture"},
      {aiTextureType_AMBIENT_OCCLUSION, "$mat.useAOMap", aiTextureType_NONE, false, "occlusionTexture"},
      {aiTextureType_METALNESS, "$mat.useMetallicMap", aiTextureType_NONE, true, "metallicRoughnessTexture"},
      {aiTextureType_DIFFUSE_ROUGHNESS, "$mat.useRoughnessMap", aiTextureType_NONE, true, "metallicRoughnessTexture"},
  };
  for (const auto& c : cases) {
    for (float use : {0.0f, 1.0f}) {
      auto got = convert_material_scene(folder.dir.path(), [&](aiMaterial& m) {
        set_texture(m, c.pbr, "pbr.png");
        // These flags are given as raw key strings, so the texture type and index that the
        // AI_MATKEY macros would supply are written out as 0 and 0.
        m.AddProperty(&use, 1, c.use_flag, 0, 0);
        if (c.classic != aiTextureType_NONE) set_texture(m, c.classic, "classic.png");
      });
      const Json& holder = c.in_pbr ? got.material["pbrMetallicRoughness"] : got.material;
      if (use != 0.0f) {
        EXPECT_TRUE(holder.contains(c.key)) << c.use_flag << ": " << got.material.dump();
      } else if (c.classic != aiTextureType_NONE) {
        ASSERT_TRUE(holder.contains(c.key)) << c.use_flag << ": " << got.material.dump();
        EXPECT_EQ(texture_image_bytes(got.doc, holder[c.key]), classic_png) << c.use_flag;
      } else {
        EXPECT_FALSE(holder.contains(c.key)) << c.use_flag << ": " << got.material.dump();
        EXPECT_TRUE(got.doc.images.empty()) << c.use_flag;
      }
    }
  }
}

// The base folder holds a pipe under the very name the material asks for, and the real image lies
// in its textures subfolder. The lookup has to pass over the pipe and go on to textures/wood.png,
// whose bytes are compared at the end.
TEST(MaterialTest, ATextureNameThatIsNoRegularFileIsPassedOver) {
  TextureFolder folder;
  const std::string png = testing::grey_png(2, 2, 77);
  std::filesystem::create_directory(folder.dir.path() / "textures");
  folder.write("textures/wood.png", png);
  const auto fifo = folder.dir.path() / "wood.png";
  // Checked before the thread starts. Between the start and the join there must be no ASSERT,
  // because its early return would destroy a joinable std::thread and end the process.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer that ends at once, so a reader of the pipe sees it empty rather
  // than waiting for ever.
  std::thread writer([&] {
    // Opening a pipe for writing blocks until some reader opens it. If the converter does so, this
    // returns and closes at once, and the converter reads an end of file.
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  });
  auto got = convert_material_scene(folder.dir.path(), [](aiMaterial& m) {
    set_texture(m, aiTextureType_DIFFUSE, "wood.png");
  });
  // Let the writer go when nothing opened the pipe.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // With O_NONBLOCK the open above succeeds without a writer, and it releases a thread still
  // waiting in its own open. The reading end is closed after the join, so that the writer finds a
  // reader however late it gets to run.
  writer.join();
  if (reader >= 0) ::close(reader);
  const Json& pbr = got.material["pbrMetallicRoughness"];
  ASSERT_TRUE(pbr.contains("baseColorTexture")) << got.material.dump();
  EXPECT_EQ(texture_image_bytes(got.doc, pbr["baseColorTexture"]), png);
}

// glTF multiplies the emissive texture by emissiveFactor, whose default is black, so a texture
// without a stated emission would not show at all. The factor then becomes white. An emission that
// is set is kept: 0.5, 0, 0 comes through unchanged and tints the texture.
TEST(MaterialTest, AnEmissiveTextureWithoutEmissionIsLitByAWhiteFactor) {
  TextureFolder folder;
  folder.write("glow.png", testing::grey_png(2, 2, 200));
  auto only_texture = convert_material_scene(folder.dir.path(), [](aiMaterial& m) {
    set_texture(m, aiTextureType_EMISSIVE, "glow.png");
  });
  ASSERT_TRUE(only_texture.material.contains("emissiveTexture"));
  EXPECT_EQ(only_texture.material["emissiveFactor"], Json::array({1.0, 1.0, 1.0}));

  auto with_colour = convert_material_scene(folder.dir.path(), [](aiMaterial& m) {
    aiColor3D red(0.5f, 0, 0);
    m.AddProperty(&red, 1, AI_MATKEY_COLOR_EMISSIVE);
    set_texture(m, aiTextureType_EMISSIVE, "glow.png");
  });
  EXPECT_EQ(with_colour.material["emissiveFactor"], Json::array({0.5, 0.0, 0.0}));
}

TEST(MaterialTest, AnAmbientOcclusionMapBecomesTheOcclusionTexture) {
  TextureFolder folder;
  folder.write("ao.png", testing::grey_png(2, 2, 90));
  auto c = convert_material_scene(folder.dir.path(), [](aiMaterial& m) {
    set_texture(m, aiTextureType_AMBIENT_OCCLUSION, "ao.png");
  });
  ASSERT_TRUE(c.material.contains("occlusionTexture")) << c.material.dump();
  // The whole object is compared, so any further key in it fails the test. Index 0 is the
  // document's first texture.
  EXPECT_EQ(c.material["occlusionTexture"], (Json{{"index", 0}}));  // no strength
  EXPECT_EQ(c.doc.images.size(), 1u);

  auto missing = convert_material_scene(folder.dir.path(), [](aiMaterial& m) {
    set_texture(m, aiTextureType_AMBIENT_OCCLUSION, "absent.png");
  });
  EXPECT_FALSE(missing.material.contains("occlusionTexture"));
}

// The bump map is set in all cases. The factor becomes the scale of whichever map is used: 0.25 on
// the bump map, 0.5 on the normal map. A factor of 1 is left out, as it is the default in glTF,
// and gives the same result as no factor. The values are exact in binary, so float and double
// compare equal.
TEST(MaterialTest, ABumpMapStandsInForTheNormalMapWithItsFactorAsScale) {
  TextureFolder folder;
  folder.write("bump.png", testing::grey_png(2, 2, 128));
  folder.write("normal.png", testing::grey_png(2, 2, 100));
  const struct {
    const char* name;
    bool normal_map;
    std::optional<float> factor;
    Json expected;  // the normal texture, null when none
  } cases[] = {
      {"bump alone", false, std::nullopt, Json{{"index", 0}}},
      {"bump with factor", false, 0.25f, Json{{"index", 0}, {"scale", 0.25}}},
      {"factor of one", false, 1.0f, Json{{"index", 0}}},
      {"normal map first", true, 0.5f, Json{{"index", 0}, {"scale", 0.5}}},
  };
  for (const auto& c : cases) {
    auto got = convert_material_scene(folder.dir.path(), [&](aiMaterial& m) {
      set_texture(m, aiTextureType_HEIGHT, "bump.png");
      if (c.normal_map) set_texture(m, aiTextureType_NORMALS, "normal.png");
      if (c.factor) m.AddProperty(&*c.factor, 1, AI_MATKEY_BUMPSCALING);
    });
    // value() gives a null Json when the key is missing, so an absent texture shows up as a plain
    // mismatch rather than an exception.
    EXPECT_EQ(got.material.value("normalTexture", Json()), c.expected) << c.name << ": " << got.material.dump();
    EXPECT_EQ(got.doc.images.size(), 1u) << c.name;  // the bump map is not read when a normal map is there
  }
}

// The BMP, PGM and WebP images are decoded and written again as PNG. The TGA is left out because
// it has no signature to be recognised by, and the two broken files because a right signature is
// followed by data that does not decode. A rejected file leaves neither a texture nor an image
// behind.
TEST(MaterialTest, OnlyPngAndJpegAreEmbeddedAsTheyAreOtherImagesBecomePng) {
  TextureFolder folder;
  folder.write("wood.bmp", testing::rgb_bmp(200, 100, 50));
  // A 2 by 2 image with one byte per pixel: the text header is followed by four bytes of value 77.
  folder.write("wood.pgm", std::string("P5\n2 2\n255\n") + std::string(4, char(77)));
  folder.write("wood.tga", testing::grey_tga(90));
  folder.write("broken.gif", "GIF89a not really");
  folder.write("wood.webp", testing::rgb_webp());
  // The length bytes after RIFF are all non-zero, since a zero would end the C string there and
  // cut the signature short.
  folder.write("broken.webp", "RIFF\x10\x01\x01\x01WEBPVP8L not really");
  const struct {
    const char* file;
    bool texture;
  } cases[] = {{"wood.bmp", true},  {"wood.pgm", true},  {"wood.tga", false},
               {"broken.gif", false}, {"wood.webp", true}, {"broken.webp", false}};
  for (const auto& c : cases) {
    auto got = convert_material_scene(folder.dir.path(), [&](aiMaterial& m) {
      set_texture(m, aiTextureType_DIFFUSE, c.file);
    });
    EXPECT_EQ(got.material["pbrMetallicRoughness"].contains("baseColorTexture"), c.texture) << c.file;
    ASSERT_EQ(got.doc.images.size(), c.texture ? 1u : 0u) << c.file;
    if (!c.texture) continue;
    EXPECT_EQ(got.doc.images[0]["mimeType"], "image/png") << c.file;
    const Json& view = got.doc.buffer_views.at(got.doc.images[0]["bufferView"].get<std::size_t>());
    const auto start = got.doc.bin.begin() + view.value("byteOffset", std::ptrdiff_t{0});
    // Makes sure that the four bytes read next lie within the view.
    ASSERT_GE(view["byteLength"].get<std::size_t>(), 4u);
    EXPECT_EQ(std::string(start, start + 4), "\x89PNG") << c.file;
  }
}

// The packed metallic-roughness map is built from decoded pixels, a different route from the base
// colour, and it too passes over a file without a signature.
TEST(MaterialTest, AMapWithoutAnImageSignatureIsNotPacked) {
  TextureFolder folder;
  folder.write("metal.tga", testing::grey_tga(200));
  auto got = convert_material_scene(folder.dir.path(), [](aiMaterial& m) {
    set_texture(m, aiTextureType_METALNESS, "metal.tga");
  });
  const Json& pbr = got.material["pbrMetallicRoughness"];
  EXPECT_FALSE(pbr.contains("metallicRoughnessTexture")) << pbr.dump();
  EXPECT_TRUE(got.doc.images.empty());
}

TEST(MaterialTest, AWebpMetalnessMapIsPacked) {
  TextureFolder folder;
  folder.write("metal.webp", testing::rgb_webp());
  auto got = convert_material_scene(folder.dir.path(), [](aiMaterial& m) {
    set_texture(m, aiTextureType_METALNESS, "metal.webp");
  });
  const Json& pbr = got.material["pbrMetallicRoughness"];
  ASSERT_TRUE(pbr.contains("metallicRoughnessTexture")) << pbr.dump();
  // glTF multiplies the map by this factor, so the 0 that a material without metalness gets would
  // cancel the map.
  EXPECT_EQ(pbr["metallicFactor"], 1.0);
  ASSERT_EQ(got.doc.images.size(), 1u);
  EXPECT_EQ(got.doc.images[0]["mimeType"], "image/png");
}

// Metalness and roughness share one glTF texture and so one sampler, although their sources may
// wrap differently. The roughness mode wins, and metalness decides when it is alone. The two modes
// are opposite in each row, so taking the wrong source shows: clamp must give 33071 and wrap
// 10497.
TEST(MaterialTest, ThePackedMapWrapsAsItsRoughnessSourceDoes) {
  TextureFolder folder;
  folder.write("rough.png", testing::grey_png(2, 2, 64));
  folder.write("metal.png", testing::grey_png(2, 2, 200));
  const struct {
    const char* name;
    bool roughness;
    int rough_u, metal_u;
    std::uint32_t wrap_s;
  } cases[] = {
      {"clamped roughness", true, aiTextureMapMode_Clamp, aiTextureMapMode_Wrap, 33071},
      {"repeated roughness", true, aiTextureMapMode_Wrap, aiTextureMapMode_Clamp, 10497},
      {"metalness alone", false, aiTextureMapMode_Wrap, aiTextureMapMode_Clamp, 33071},
  };
  for (const auto& c : cases) {
    auto got = convert_material_scene(folder.dir.path(), [&](aiMaterial& m) {
      // In the case of metalness alone, rough_u is not used.
      if (c.roughness) {
        set_texture(m, aiTextureType_DIFFUSE_ROUGHNESS, "rough.png");
        m.AddProperty(&c.rough_u, 1, AI_MATKEY_MAPPINGMODE_U(aiTextureType_DIFFUSE_ROUGHNESS, 0));
      }
      set_texture(m, aiTextureType_METALNESS, "metal.png");
      m.AddProperty(&c.metal_u, 1, AI_MATKEY_MAPPINGMODE_U(aiTextureType_METALNESS, 0));
    });
    const Json& pbr = got.material["pbrMetallicRoughness"];
    ASSERT_TRUE(pbr.contains("metallicRoughnessTexture")) << c.name;
    const Json& texture = got.doc.textures.at(pbr["metallicRoughnessTexture"]["index"].get<std::size_t>());
    // No case sets a V mode, so wrapT stays at the repeating value throughout.
    EXPECT_EQ(got.doc.samplers.at(texture["sampler"].get<std::size_t>()),
              (Json{{"wrapS", c.wrap_s}, {"wrapT", 10497}}))
        << c.name;
  }
}

// A one-sided material leaves the key out, which glTF reads as false. Preview adjustments must not
// add it.
TEST(MaterialTest, OnlyATwoSidedMaterialIsDoubleSidedAlsoInPreviews) {
  TextureFolder folder;
  for (bool preview : {false, true}) {
    auto one_sided = convert_material_scene(folder.dir.path(), [](aiMaterial&) {}, preview);
    EXPECT_FALSE(one_sided.material.contains("doubleSided")) << preview;
    auto two_sided = convert_material_scene(folder.dir.path(), [](aiMaterial& m) {
      const int on = 1;
      m.AddProperty(&on, 1, AI_MATKEY_TWOSIDED);
    }, preview);
    EXPECT_EQ(two_sided.material.value("doubleSided", false), true) << preview;
  }
}

// Values are clamped into 0 to 1 and a NaN gives way to a default: 0.8 for a colour component, 1
// for alpha. Alpha 2 with opacity 0.5 has to give 0.5, not the 1 that their unclamped product
// would end up as. alphaMode follows the final alpha and appears where it is below 1, so an
// opacity of 1.5 does not blend while -0.5, clamped to 0, does.
TEST(MaterialTest, BaseColourAndOpacityAreClampedToTheUnitRange) {
  TextureFolder folder;
  // Some loaders store the colour with a fourth, alpha component.
  const struct {
    aiColor4D diffuse;
    bool with_alpha;
    std::optional<float> opacity;
    Json factor;
    bool blend;
  } cases[] = {
      {{0.5f, 0.25f, 1.0f, 1.0f}, false, std::nullopt, Json::array({0.5, 0.25, 1.0, 1.0}), false},
      {{2.0f, 0.5f, -1.0f, 1.0f}, false, std::nullopt, Json::array({1.0, 0.5, 0.0, 1.0}), false},
      {{0.5f, 0.5f, 0.5f, 1.0f}, false, 0.5f, Json::array({0.5, 0.5, 0.5, 0.5}), true},
      {{0.5f, 0.5f, 0.5f, 1.0f}, false, -0.5f, Json::array({0.5, 0.5, 0.5, 0.0}), true},
      {{0.5f, 0.5f, 0.5f, 1.0f}, false, 1.5f, Json::array({0.5, 0.5, 0.5, 1.0}), false},
      {{0.5f, 0.5f, 0.5f, 0.25f}, true, std::nullopt, Json::array({0.5, 0.5, 0.5, 0.25}), true},
      {{0.5f, 0.5f, 0.5f, 2.0f}, true, std::nullopt, Json::array({0.5, 0.5, 0.5, 1.0}), false},
      {{0.5f, 0.5f, 0.5f, -1.0f}, true, std::nullopt, Json::array({0.5, 0.5, 0.5, 0.0}), true},
      {{0.5f, 0.5f, 0.5f, std::nanf("")}, true, std::nullopt, Json::array({0.5, 0.5, 0.5, 1.0}), false},
      {{0.5f, 0.5f, 0.5f, 2.0f}, true, 0.5f, Json::array({0.5, 0.5, 0.5, 0.5}), true},
      {{std::nanf(""), 0.5f, 0.5f, 1.0f}, false, std::nullopt, Json::array({0.8f, 0.5, 0.5, 1.0}), false},
  };
  for (const auto& c : cases) {
    auto got = convert_material_scene(folder.dir.path(), [&](aiMaterial& m) {
      // Both forms use the same key and differ in the number of floats stored. Without with_alpha
      // the fourth number in the table does not reach the material.
      if (c.with_alpha) {
        m.AddProperty(&c.diffuse, 1, AI_MATKEY_COLOR_DIFFUSE);
      } else {
        const aiColor3D rgb(c.diffuse.r, c.diffuse.g, c.diffuse.b);
        m.AddProperty(&rgb, 1, AI_MATKEY_COLOR_DIFFUSE);
      }
      if (c.opacity) m.AddProperty(&*c.opacity, 1, AI_MATKEY_OPACITY);
    });
    EXPECT_EQ(got.material["pbrMetallicRoughness"]["baseColorFactor"], c.factor) << got.material.dump();
    EXPECT_EQ(got.material.contains("alphaMode"), c.blend) << got.material.dump();
  }
}

// A NaN factor would be written as null, which no glTF reader takes.
TEST(MaterialTest, NanMetalnessAndRoughnessAreTheDefaults) {
  // Each factor falls back to its own default, 0 for metalness and 0.8 for roughness. The latter
  // is compared as a widened float, since 0.8f turned into a double is not equal to the double
  // 0.8.
  TextureFolder folder;
  auto got = convert_material_scene(folder.dir.path(), [](aiMaterial& m) {
    const float nan = std::nanf("");
    m.AddProperty(&nan, 1, AI_MATKEY_METALLIC_FACTOR);
    m.AddProperty(&nan, 1, AI_MATKEY_ROUGHNESS_FACTOR);
  });
  EXPECT_EQ(got.material["pbrMetallicRoughness"]["metallicFactor"], 0.0) << got.material.dump();
  EXPECT_EQ(got.material["pbrMetallicRoughness"]["roughnessFactor"], double(0.8f)) << got.material.dump();
}

// The properties are added in another order than the expected keys, so the order has to come from
// the converter. The emission of 4, 2, 0 exceeds the limit of 1 that glTF sets for emissiveFactor,
// and the expected list has an extensions key ahead of that factor.
TEST(MaterialTest, KeysComeInTheirFixedOrder) {
  TextureFolder folder;
  folder.write("n.png", testing::grey_png(2, 2, 100));
  folder.write("ao.png", testing::grey_png(2, 2, 90));
  auto got = convert_material_scene(folder.dir.path(), [](aiMaterial& m) {
    const float opacity = 0.5f;
    m.AddProperty(&opacity, 1, AI_MATKEY_OPACITY);
    const aiColor3D glow(4, 2, 0);
    m.AddProperty(&glow, 1, AI_MATKEY_COLOR_EMISSIVE);
    set_texture(m, aiTextureType_NORMALS, "n.png");
    set_texture(m, aiTextureType_AMBIENT_OCCLUSION, "ao.png");
    const int on = 1;
    m.AddProperty(&on, 1, AI_MATKEY_TWOSIDED);
  });
  std::vector<std::string> keys;
  // Json keeps its keys in the order of insertion, so this walk sees the order in which they are
  // written out.
  for (const auto& [key, value] : got.material.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "alphaMode", "pbrMetallicRoughness", "normalTexture",
                                            "occlusionTexture", "extensions", "emissiveFactor", "doubleSided"}));
}

}  // namespace
}  // namespace tw2::convert3d
