// Files whose bytes do not match their name: empty, one byte, cut inside the
// header, another format under the name, a header followed by garbage. Every
// extension the converter and the probes pick a reader by gets every kind.
// Each row runs in a child so that a crash in a model reader fails the row.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <random>
#include <sstream>

#include <vossel/testing/test_support.hpp>

#include "tw2/convert3d/convert.hpp"
#include "tw2/convert3d/probes.hpp"
#include "tw2/testing/child_row.hpp"

namespace tw2::convert3d {
namespace misnamed {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Kind {
  const char* ext;
  std::string header;  // a real file's first bytes
};

std::vector<Kind> kinds() {
  using namespace std::string_literals;
  const std::filesystem::path models = TW2_ASSIMP_MODELS;
  auto sample = [&](const char* relative) { return read_file(models / relative).substr(0, 64); };
  const std::string las = "LASF\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01\x02"s + std::string(38, '\0');
  return {
      {"obj", sample("OBJ/WusonOBJ.obj")},
      {"fbx", sample("FBX/animation_with_skeleton.fbx")},
      {"glb", sample("glTF/BoxTextured-glTF-Binary/BoxTextured.glb")},
      {"gltf", sample("glTF/BoxTextured-glTF-Embedded/BoxTextured.gltf")},
      {"stl", sample("STL/3DSMaxExport.STL")},
      {"ply", sample("PLY/Wuson.ply")},
      {"3ds", sample("3DS/CameraRollAnim.3ds")},
      {"dae", sample("Collada/COLLADA.dae")},
      {"3mf", sample("3MF/box.3mf")},
      {"step", "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('x'),'2;1');\n"},
      {"stp", "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('x'),'2;1');\n"},
      {"iges", std::string(72, ' ') + "S      1\n"},
      {"abc", "Ogawa\xff\x00\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s},
      {"vdb", "\x20\x42\x44\x56\0\0\0\0\xdc\0\0\0\x06\0\0\0"s},
      {"las", las},
      {"laz", las},
  };
}

enum class Answer : int { refused, converted, empty_success, threw };

// The converter's answer for one file, told by the child's exit status. A
// success must leave a GLB behind: anything else hides the failure.
std::string convert_row(const std::filesystem::path& input, const std::filesystem::path& output) {
  // Its hang guard lies far above any conversion of these sizes.
  const auto code = tw2::testing::exit_code_in_child(
      [&] {
        (void)probe_model_stats(input);
        (void)probe_point_count(input);
        const auto result = convert_to_gltf(input, output, {}, nullptr);
        if (!result) return static_cast<int>(Answer::refused);
        return static_cast<int>(read_file(output).starts_with("glTF") ? Answer::converted : Answer::empty_success);
      },
      static_cast<int>(Answer::threw));
  if (!code) return code.error();
  switch (static_cast<Answer>(*code)) {
    case Answer::refused: return "refused";
    case Answer::converted: return "converted";
    case Answer::empty_success: return "success without a GLB";
    default: return "exception";
  }
}

TEST(MisnamedModelFileTest, BrokenOrMisnamedContentIsRefused) {
  vossel::testing::TempDir dir;
  const auto all = kinds();
  std::mt19937 rng(99);
  std::string garbage(8192, '\0');
  for (auto& c : garbage) c = static_cast<char>(rng() & 0xFF);
  const std::string jpeg = "\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0\xFF\xD9";
  const std::string zip = "PK\x03\x04\x14\0\0\0\x08\0\0\0!\0\x12\x34\x56\x78\0\x01\0\0\0\x02\0\0\x08\0\0\0";
  const std::string html =
      "<!DOCTYPE html><html><head><title>404 Not Found</title></head><body>Not Found</body></html>\n";
  for (const auto& kind : all) {
    ASSERT_GE(kind.header.size(), 16u) << kind.ext << ": run scripts/bootstrap for the assimp models";
    const std::string other = kind.header.starts_with("PK") ? jpeg : std::string_view(kind.ext) == "fbx" ? html : zip;
    const std::pair<const char*, std::string> rows[] = {{"empty", ""},
                                                        {"one byte", kind.header.substr(0, 1)},
                                                        {"cut header", kind.header.substr(0, 16)},
                                                        {"another format", other},
                                                        {"header and garbage", kind.header + garbage}};
    for (const auto& [name, content] : rows) {
      const auto input = dir.path() / (std::string("model.") + kind.ext);
      const auto output = dir.path() / "out.glb";
      std::filesystem::remove(output);
      std::ofstream(input, std::ios::binary | std::ios::trunc) << content;
      // The first line of an OBJ file is a comment, and a file of comments
      // alone is an empty model that the scene loader reads.
      const bool empty_obj = std::string_view(kind.ext) == "obj" && std::string_view(name) == "cut header";
      EXPECT_EQ(convert_row(input, output), empty_obj ? "converted" : "refused") << "." << kind.ext << " " << name;
    }
  }
}

}  // namespace
}  // namespace misnamed
}  // namespace tw2::convert3d
