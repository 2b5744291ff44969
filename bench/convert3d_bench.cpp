// Converting the twenty largest model files of assimp-testmodels (the formats
// the converter accepts and `assimp export` reads) to GLB, in process, against
// `assimp export <file> out.glb` (assimp-utils) on the same files. Both sides
// run in alternating rounds; each round's ratio is our CPU time over the
// tool's (its children's CPU time), and the median ratio is printed. Ours
// converts with the 3D preview's options (preview material, polygon edges).
//   --rounds=N  rounds (default 5)

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "tw2/convert3d/convert.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  auto rounds_flag = bench::take_flag(argc, argv, "rounds");
  int rounds = rounds_flag ? std::max(1, std::atoi(rounds_flag->c_str())) : 5;
  fs::path corpus = "/usr/share/assimp/models";
  if (!fs::exists(corpus)) {
    std::fprintf(stderr, "assimp-testmodels missing: run scripts/bootstrap\n");
    return 1;
  }
  fs::path work = bench::make_work_dir("convert3d_bench");
  std::vector<std::pair<std::uintmax_t, fs::path>> files;
  for (const auto& e : fs::recursive_directory_iterator(corpus)) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (ext != ".fbx" && ext != ".obj" && ext != ".stl" && ext != ".ply" && ext != ".gltf") continue;
    // Only files both sides convert take part.
    auto ours = tw2::convert3d::convert_to_gltf(e.path(), work / "probe.glb", {}, nullptr);
    if (!ours) continue;
    if (bench::run_tool({"assimp", "export", e.path().string(), (work / "probe.glb").string()},
                        ::open("/dev/null", O_WRONLY)) != 0)
      continue;
    files.emplace_back(e.file_size(), e.path());
  }
  std::sort(files.rbegin(), files.rend());
  if (files.size() > 20) files.resize(20);
  std::printf("%zu files, largest %ju bytes\n", files.size(), files.empty() ? 0 : files.front().first);
  const tw2::convert3d::ConvertOptions preview{std::nullopt, false, true, true};
  std::vector<double> ratios;
  int devnull = ::open("/dev/null", O_WRONLY);
  for (int r = 0; r < rounds; ++r) {
    auto self0 = bench::cpu_seconds(RUSAGE_SELF);
    for (const auto& [size, path] : files) (void)tw2::convert3d::convert_to_gltf(path, work / "ours.glb", preview, nullptr);
    double ours = bench::cpu_seconds(RUSAGE_SELF).total() - self0.total();
    auto child0 = bench::cpu_seconds(RUSAGE_CHILDREN);
    for (const auto& [size, path] : files)
      bench::run_tool({"assimp", "export", path.string(), (work / "tool.glb").string()}, devnull);
    double tool = bench::cpu_seconds(RUSAGE_CHILDREN).total() - child0.total();
    ratios.push_back(ours / tool);
    std::printf("round %d: ours %.3f s CPU, assimp export %.3f s CPU, ratio %.3f\n", r + 1, ours, tool, ours / tool);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio (ours / assimp export): %.3f\n", ratios[ratios.size() / 2]);
  fs::remove_all(work);
  return 0;
}
