// libFuzzer target: glTF re-packing of any JSON text, next to two small files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tw2/convert3d/gltf_repack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    fs::path d = "/dev/shm/tw2-gltf-fuzz-" + std::to_string(::getpid());
    fs::create_directories(d);
    std::FILE* f = std::fopen((d / "a.bin").c_str(), "wb");
    std::fputs("0123456789", f);
    std::fclose(f);
    return d;
  }();
  if (std::FILE* f = std::fopen((dir / "m.gltf").c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    (void)tw2::convert3d::repack_gltf(dir / "m.gltf", dir / "out.glb", nullptr);
  }
  return 0;
}

// GCC also reports floating-point comparisons, which libFuzzer does not take.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
