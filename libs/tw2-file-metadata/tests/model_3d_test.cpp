/*
 * Checks how 3D files become thumbnails: the parsing of OpenVDB headers into renderer options, the
 * f3d command line, and the extractors that run f3d or the worker as a child process. Volumes are
 * built in memory by a small writer, so a test can set one header field or cut the bytes at a
 * chosen place. Shell scripts stand in for the real tools. The f3d script of the fixture logs its
 * arguments, and an empty log is the proof that a refused model never reached the renderer. The
 * extractors are built with a null second argument, so rendering goes through the tools folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "tw2/file_metadata/extractors/cinema_4d.hpp"
#include "tw2/file_metadata/extractors/model_3d.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "tw2/testing/decimal_comma_locale.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::file_metadata {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// OpenVDB header bytes, built field by field.
struct VdbWriter {
  // The bytes written so far; their count is also the current file offset, which the grid offsets
  // below rely on.
  std::vector<std::uint8_t> out;
  // Writes the low byte first whatever the host order is: 0x0102 becomes 02 01 00 00.
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // A string is its length in four bytes and then its characters, with no terminator, so an empty
  // string still takes four bytes.
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  // One metadata entry: name, type name, value size, value. The size is 12 because three 32-bit
  // integers follow; the cast keeps the bit pattern of negative coordinates.
  void vec3i(std::string_view name, std::array<std::int32_t, 3> v) {
    text(name);
    text("vec3i");
    u32(12);
    for (auto c : v) u32(static_cast<std::uint32_t>(c));
  }
  // An empty klass or an absent bbox leaves its entry out of the metadata altogether, which is how
  // the tests describe a grid that does not state its class or its extent.
  struct Grid {
    std::string name, type, klass;
    std::optional<std::pair<std::array<std::int32_t, 3>, std::array<std::int32_t, 3>>> bbox;
  };
  // A file with the grid-offsets flag set and each grid's metadata at its start.
  static std::vector<std::uint8_t> file(const std::vector<Grid>& grids, std::uint32_t version = 224) {
    VdbWriter w;
    w.u64(0x56444220ull);
    w.u32(version);
    w.u32(10), w.u32(0);  // library version
    w.out.push_back(1);   // grid offsets
    // 21 bytes are written up to here (8 + 4 + 8 + 1), so this adds 36 filler bytes. The metadata
    // count that follows therefore sits at offset 57, the place DamagedHeadersAreRefused
    // overwrites.
    w.out.resize(57, 'u');
    w.u32(0);  // file metadata: no entries
    w.u32(static_cast<std::uint32_t>(grids.size()));
    for (const auto& g : grids) {
      // The metadata goes to its own writer first, because its size has to be known for the end
      // offset that is written before it.
      VdbWriter meta;
      // Must match the entries written below: one for the class, two for the box corners. A wrong
      // count would make a reader run past the grid or stop early.
      std::uint32_t entries = (g.klass.empty() ? 0 : 1) + (g.bbox ? 2 : 0);
      meta.u32(0);  // the unused field before the metadata
      meta.u32(entries);
      // The length prefix that text() writes doubles as the value size of a string entry.
      if (!g.klass.empty()) meta.text("class"), meta.text("string"), meta.text(g.klass);
      if (g.bbox) meta.vec3i("file_bbox_min", g.bbox->first), meta.vec3i("file_bbox_max", g.bbox->second);
      w.text(g.name);
      w.text(g.type);
      w.text("");
      // The three 8-byte offsets come before the metadata, hence 24. For a single grid named
      // density of type Tree_float_5_4_3, 100 bytes precede the offsets, so start is 124; with no
      // class and no box the metadata takes 8 bytes and the file ends at 132.
      const std::uint64_t start = w.out.size() + 24;
      w.u64(start);
      w.u64(start);
      w.u64(start + meta.out.size());
      w.out.insert(w.out.end(), meta.out.begin(), meta.out.end());
    }
    return w.out;
  }
};

// The rows cover how the grid is picked and how the factor follows from its box. A box from 0 to
// 199 counts both ends, so it holds 200 cubed, or 8 million, cells, and 0.794 cubed halves that;
// 100 cubed keeps the full 1.000. A missing box and one whose minimum exceeds its maximum both
// give 0.250. A level set wins over an earlier plain grid, even with stray blanks and capitals in
// its class, and takes the inverse flag without a colormap.
TEST(VolumeHeader, TheGridAndItsOptionsAreChosenFromTheHeader) {
  using B = std::pair<std::array<std::int32_t, 3>, std::array<std::int32_t, 3>>;
  struct Case {
    std::vector<VdbWriter::Grid> grids;
    // Empty when no grid can be drawn as a volume, as with the bool tree in the last row.
    std::optional<Strings> options;
  };
  const std::vector<Case> cases = {
      {{{"density", "Tree_float_5_4_3", "fog volume", B{{0, 0, 0}, {199, 199, 199}}}},
       Strings{"--volume", "--volume-inverse=false", "--colormap=0,1,1,1,1,1,1,1", "--coloring-array=density", "-D",
               "VDB.downsampling_factor=0.794"}},
      {{{"density", "Tree_float_5_4_3", "", B{{0, 0, 0}, {99, 99, 99}}}},
       Strings{"--volume", "--volume-inverse=false", "--colormap=0,1,1,1,1,1,1,1", "--coloring-array=density", "-D",
               "VDB.downsampling_factor=1.000"}},
      {{{"density", "Tree_float_5_4_3", "", std::nullopt}, {"surface", "Tree_float_5_4_3", " Level Set\n", std::nullopt}},
       Strings{"--volume", "--volume-inverse", "--coloring-array=surface", "-D", "VDB.downsampling_factor=0.250"}},
      {{{"temp", "Tree_double_5_4_3", "", B{{5, 0, 0}, {0, 9, 9}}}},
       Strings{"--volume", "--volume-inverse=false", "--colormap=0,1,1,1,1,1,1,1", "--coloring-array=temp", "-D",
               "VDB.downsampling_factor=0.250"}},
      {{{"mask", "Tree_bool_5_4_3", "", std::nullopt}}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto grids = read_vdb_grids(VdbWriter::file(cases[i].grids));
    ASSERT_TRUE(grids) << i << ": " << grids.error();
    EXPECT_EQ(vdb_volume_options(*grids), cases[i].options) << i;
  }
  // The desktop's toolkit sets LC_NUMERIC from the environment; the tool's
  // option keeps its decimal point.
  tw2::testing::DecimalCommaLocale comma;
  // Without a comma locale in force the comparison below would pass for any formatting code, so
  // the test stops here instead.
  ASSERT_TRUE(comma.active());
  auto grids = read_vdb_grids(VdbWriter::file(cases[0].grids));
  ASSERT_TRUE(grids);
  EXPECT_EQ(vdb_volume_options(*grids), cases[0].options);
}

TEST(VolumeHeader, DamagedHeadersAreRefused) {
  // Neither class nor box is set, so this is the smallest file with one grid and the cut loop
  // reaches each field boundary quickly.
  auto good = VdbWriter::file({{"density", "Tree_float_5_4_3", "", std::nullopt}});
  EXPECT_EQ(read_vdb_grids(VdbWriter::file({{"d", "Tree_float", "", std::nullopt}}, 221)).error(), "unsupported version");
  // Tries each length from empty to one byte short. Even the last cut must fail, so the reader may
  // not accept a grid whose metadata is incomplete.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    std::vector<std::uint8_t> part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(read_vdb_grids(part)) << cut;
  }
  auto wrong_magic = good;
  wrong_magic[0] = 'X';
  EXPECT_EQ(read_vdb_grids(wrong_magic).error(), "not an OpenVDB file");
  auto many = good;
  // Both bytes belong to the little-endian count at offset 57. The reader has to refuse the number
  // itself rather than loop over entries that are not there.
  many[57] = 0xff, many[58] = 0xff;  // file metadata entry count 65535
  EXPECT_EQ(read_vdb_grids(many).error(), "too many metadata entries");
}

// Pins the order as well as the content: the model comes first, and an environment picture adds
// one more argument at the end. The 13 and 14 lines expected by the fixture tests come from this
// list.
TEST(ModelRender, TheF3dCommandLine) {
  auto args = f3d_arguments("/m/a.stl", "/t/out.png", 128, std::nullopt);
  EXPECT_EQ(args, (Strings{"/m/a.stl", "--output=/t/out.png", "--resolution=128,128", "--filename=false",
                           "--hdri-filename=false", "--grid=false", "--axis=false", "--hdri-ambient",
                           "--ambient-occlusion", "--anti-aliasing", "--tone-mapping", "--camera-azimuth-angle=20",
                           "--camera-elevation-angle=20"}));
  EXPECT_EQ(f3d_arguments("a", "b", 1, fs::path("/t/env.hdr")).back(), "--hdri-file=/t/env.hdr");
}

// A tools folder whose "f3d" records its arguments and writes a picture to
// the --output= path.
struct F3dTools : ::testing::Test {
  // Declared first because the two paths below are initialised from it.
  tw2::testing::TempDir dir;
  fs::path tools = dir.path() / "tools";
  fs::path picture = dir.path() / "picture.webp";
  // Runs before each test, so each gets its own folder, its own script and an empty log.
  void SetUp() override {
    fs::create_directories(tools);
    RgbaPicture p;
    p.width = 40, p.height = 20;
    p.pixels.assign(40 * 20 * 4, 90);
    // The script copies this file as its render, so it has to be a picture that the extractor can
    // really decode.
    auto encoded = encode_thumbnail_webp(p, 64);
    ASSERT_TRUE(encoded);
    std::ofstream(picture, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded->bytes.data()), static_cast<std::streamsize>(encoded->bytes.size()));
    std::ofstream script(tools / "f3d");
    script << "#!/bin/sh\n"
           << "for a in \"$@\"; do echo \"$a\" >> '" << (dir.path() / "args").string() << "'; done\n"
           << "for a in \"$@\"; do case \"$a\" in --output=*) cp '" << picture.string()
           << "' \"${a#--output=}\";; esac; done\n";
    // The script must be flushed and closed before a test runs it: Linux refuses to execute a file
    // that is still open for writing.
    script.close();
    fs::permissions(tools / "f3d", fs::perms::owner_all);
  }
  // One entry per argument, in order. A missing log cannot be opened and gives an empty list, so
  // empty means that f3d was not run. The script appends, so a test that runs it twice removes the
  // log in between.
  Strings recorded() {
    std::ifstream in(dir.path() / "args");
    Strings out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(F3dTools, AModelWithoutAPoolIsRenderedByF3d) {
  const fs::path stl = dir.path() / "part.stl";
  std::ofstream(stl) << "solid x\nendsolid x\n";
  Model3dExtractor extractor(tools, nullptr);
  auto out = extractor.extract({}, 32, "stl", stl.string());
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->thumbnail);
  // The script's picture is 40 by 20 and was not encoded for this size, so a width of 32 shows
  // that the extractor scales the render to the requested size.
  EXPECT_EQ(out->thumbnail->width, 32u);
  EXPECT_EQ(recorded().size(), 13u);
  // Added after the extractor was built, and the next call must still find it: the lookup happens
  // per extraction, not in the constructor.
  std::ofstream(tools / "venice_sunset_1k.hdr") << "hdr";
  fs::remove(dir.path() / "args");
  ASSERT_TRUE(extractor.extract({}, 32, "stl", stl.string()));
  ASSERT_EQ(recorded().size(), 14u);
  EXPECT_EQ(recorded().back(), "--hdri-file=" + (tools / "venice_sunset_1k.hdr").string());
}

// The renderer resolves a model's references itself: a model whose
// conversion refused a file outside its folder must not reach it unconverted.
TEST_F(F3dTools, AModelNamingAFileOutsideItsFolderIsNotRendered) {
  // The model gets a folder of its own, so that secret.bin next to it is outside while still
  // inside the temporary directory.
  const fs::path models = dir.path() / "models";
  fs::create_directories(models);
  std::ofstream(dir.path() / "secret.bin") << "outside";
  // The link lies inside the model folder but its target does not, so comparing the written path
  // alone would let it through.
  fs::create_symlink(dir.path() / "secret.bin", models / "link.bin");
  const std::string absolute = (dir.path() / "secret.bin").string();
  const struct {
    const char* document;
    // The reference as the error reports it, after percent-decoding: %2E%2E/secret.bin is expected
    // back as ../secret.bin.
    std::string reference;
  } cases[] = {
      {R"({"asset":{"version":"2.0"},"buffers":[{"uri":"../secret.bin"}]})", "../secret.bin"},
      {R"({"asset":{"version":"2.0"},"images":[{"uri":"%2E%2E/secret.bin"}]})", "../secret.bin"},
      {R"({"asset":{"version":"2.0"},"images":[{"uri":"ABS"}]})", absolute},
      {R"({"asset":{"version":"2.0"},"buffers":[{"uri":"link.bin"}]})", "link.bin"},
  };
  Model3dExtractor extractor(tools, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    std::string text = c.document;
    // The temporary folder is known only at run time, so the absolute path replaces the ABS marker
    // here.
    if (auto at = text.find("ABS"); at != std::string::npos) text.replace(at, 3, absolute);
    const fs::path model = models / "m.gltf";
    std::ofstream(model, std::ios::trunc) << text;
    fs::remove(dir.path() / "args");
    auto out = extractor.extract({}, 32, "gltf", model.string());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(),
              "extraction failed: failed to load file: file reference outside the model folder: " + c.reference);
    EXPECT_TRUE(recorded().empty());
  }
}

// Both renderers trust a glTF document: a node loop, an accessor longer than
// its buffer or an index past its vertices ends them on a crash, a child
// under two parents keeps them busy until their time limits. Such a model
// reaches neither the worker nor f3d.
TEST_F(F3dTools, AModelThatWouldCrashOrHoldTheRenderersIsNotRendered) {
  // Node 0 has child 1 and node 1 has child 0, so a walk down the tree would not end.
  const std::string loop = R"({"asset":{"version":"2.0"},"scenes":[{"nodes":[0]}],"nodes":[{"children":[1]},)"
                           R"({"children":[0]}]})";
  // Nodes 1 and 2 both claim node 3. One such diamond is harmless to walk, but each further level
  // stacked on it would double the visits.
  const std::string shared = R"({"asset":{"version":"2.0"},"scenes":[{"nodes":[0]}],"nodes":[{"children":[1,2]},)"
                             R"({"children":[3]},{"children":[3]},{}]})";
  // A million VEC3 floats need 12,000,000 bytes, while the view and its buffer hold 12.
  const std::string counted = R"({"asset":{"version":"2.0"},"scenes":[{"nodes":[0]}],"nodes":[{}],"buffers":[)"
                              R"({"byteLength":12,"uri":"data:application/octet-stream;base64,AAAAAAAAAAAAAAAA"}],)"
                              R"("bufferViews":[{"buffer":0,"byteLength":12}],"accessors":[{"bufferView":0,)"
                              R"("componentType":5126,"count":1000000,"type":"VEC3"}]})";
  // Sizes are consistent here: 36 bytes for three positions and 12 for three 32-bit indices. Only
  // an index value is wrong, so the check has to read the buffer and not just the JSON.
  const std::string far = R"({"asset":{"version":"2.0"},"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],"meshes":[)"
                          R"({"primitives":[{"attributes":{"POSITION":0},"indices":1}]}],"buffers":[{"byteLength":48,)"
                          R"("uri":"data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8)"
                          R"(AAAAAAAAAAAEAAAAAypo7"}],"bufferViews":[{"buffer":0,"byteLength":36},{"buffer":0,)"
                          R"("byteOffset":36,"byteLength":12}],"accessors":[{"bufferView":0,"componentType":5126,)"
                          R"("count":3,"type":"VEC3"},{"bufferView":1,"componentType":5125,"count":3,)"
                          R"("type":"SCALAR"}]})";
  // Wraps the JSON as a binary glTF with a single chunk, so that both containers are checked with
  // the same documents.
  auto glb = [](std::string json) {
    // Chunks are padded to four bytes with spaces. The outer modulo keeps an aligned text
    // unchanged: size 10 gets 2 spaces, size 12 gets 0 rather than 4.
    json.append((4 - json.size() % 4) % 4, ' ');
    std::string out = "glTF";
    const auto length = static_cast<std::uint32_t>(json.size());
    // Version, total length and chunk length. The 20 is the 12-byte file header plus the 8-byte
    // chunk header.
    for (std::uint32_t v : {2u, 20 + length, length}) out.append(reinterpret_cast<const char*>(&v), 4);
    return out + "JSON" + json;
  };
  const struct {
    const char* ext;
    std::string content;
    const char* fault;
  } cases[] = {
      {"gltf", loop, "nodes[0]: node is its own ancestor"},
      {"glb", glb(loop), "nodes[0]: node is its own ancestor"},
      {"gltf", shared, "nodes[2].children[0]: node 3 already has a parent"},
      {"glb", glb(shared), "nodes[2].children[0]: node 3 already has a parent"},
      {"gltf", counted, "accessors[0]: count 1000000 runs past bufferViews[0]"},
      {"glb", glb(counted), "accessors[0]: count 1000000 runs past bufferViews[0]"},
      {"gltf", far, "meshes[0].primitives[0]: index 1000000000 is past the 3 vertices"},
      {"glb", glb(far), "meshes[0].primitives[0]: index 1000000000 is past the 3 vertices"},
  };
  Model3dExtractor extractor(tools, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const fs::path model = dir.path() / (std::string("model.") + c.ext);
    std::ofstream(model, std::ios::binary | std::ios::trunc) << c.content;
    auto out = extractor.extract({}, 32, c.ext, model.string());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), std::string("extraction failed: failed to load file: glTF ") + c.fault);
    EXPECT_TRUE(recorded().empty());
  }
}

// Bytes without the signature count as a file with no picture: the call succeeds with neither
// thumbnail nor metadata, unlike the glTF refusals above, which are errors.
TEST_F(F3dTools, PointCloudsNeedTheirSignature) {
  Model3dExtractor extractor(tools, nullptr);
  const std::string bytes = "not a point cloud";
  auto out = extractor.extract({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, 32, "LAZ",
                               std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->thumbnail);
  EXPECT_FALSE(out->metadata);
  EXPECT_TRUE(recorded().empty());
}

TEST_F(F3dTools, AVolumeIsRenderedWithItsGridOptions) {
  auto bytes = VdbWriter::file({{"density", "Tree_float_5_4_3", "", std::nullopt}});
  Model3dExtractor extractor(tools, nullptr);
  // Only bytes are given, no path, so the extractor has to write them to a file of its own for
  // f3d; the log shows it as input.vdb, in lower case although the extension came as VDB.
  auto out = extractor.extract(bytes, 32, "VDB", std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->thumbnail);
  EXPECT_FALSE(out->metadata);
  auto args = recorded();
  // The 13 common arguments plus the six volume options.
  ASSERT_EQ(args.size(), 19u);
  EXPECT_TRUE(args[0].ends_with("/input.vdb"));
  EXPECT_EQ(args.back(), "VDB.downsampling_factor=0.250");
  // An old format gives nothing and runs nothing.
  fs::remove(dir.path() / "args");
  // The header reader reports version 221 as an error, but the extractor turns that into a success
  // without a picture.
  auto old = extractor.extract(VdbWriter::file({{"density", "Tree_float", "", std::nullopt}}, 221), 32, "vdb",
                               std::nullopt);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->thumbnail);
  EXPECT_TRUE(recorded().empty());
}

// A renderer that leaves a folder where its picture belongs gets an error,
// whichever extractor ran it.
TEST(RenderedPicture, AFolderInPlaceOfThePictureIsAnError) {
  tw2::testing::TempDir dir;
  const fs::path tools = dir.path() / "tools";
  fs::create_directories(tools);
  // mkdir succeeds, so the script exits with status 0 and the failure can only be noticed by
  // looking at what lies at the output path.
  std::ofstream(tools / "f3d") << "#!/bin/sh\n"
                               << "for a in \"$@\"; do case \"$a\" in --output=*) mkdir \"${a#--output=}\";; esac; done\n";
  std::ofstream(tools / "tw-thumb-worker") << "#!/bin/sh\nmkdir \"$3\"\n";  // cineware SRC OUT --size N
  for (const char* tool : {"f3d", "tw-thumb-worker"}) fs::permissions(tools / tool, fs::perms::owner_all);
  const fs::path stl = dir.path() / "part.stl";
  std::ofstream(stl) << "solid x\nendsolid x\n";
  const Model3dExtractor model(tools, nullptr);
  const Cinema4dExtractor cinema(tools, nullptr);
  const auto volume = VdbWriter::file({{"density", "Tree_float_5_4_3", "", std::nullopt}});
  const std::string scene = "c4d scene";
  // The rows hold references and spans, not copies, so the extractors, volume and scene above must
  // outlive the loop.
  const struct {
    const char* name;
    const FileExtractor& extractor;
    std::span<const std::uint8_t> content;
    const char* extension;
    std::optional<std::string> path;
  } cases[] = {
      {"model", model, {}, "stl", stl.string()},
      {"volume", model, volume, "vdb", std::nullopt},
      {"cinema 4d", cinema, {reinterpret_cast<const std::uint8_t*>(scene.data()), scene.size()}, "c4d", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.extractor.extract(c.content, 32, c.extension, c.path);
    ASSERT_FALSE(out);
    // The kind and the ending of the detail are the same in all three rows; only the start of the
    // detail is left open, since the output path changes from run to run.
    EXPECT_EQ(out.error().kind, ExtractErrorKind::io);
    EXPECT_TRUE(out.error().detail.ends_with(": not a regular file")) << out.error().detail;
  }
}

}  // namespace
}  // namespace tw2::file_metadata
