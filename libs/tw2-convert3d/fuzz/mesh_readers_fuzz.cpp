// libFuzzer target: STL, PLY and LAS readers on any bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "tw2/convert3d/point_cloud.hpp"
#include "tw2/convert3d/simple_mesh.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)tw2::convert3d::read_stl(bytes);
  (void)tw2::convert3d::read_ply(bytes);
  static const std::string path = "/dev/shm/tw2-las-fuzz-" + std::to_string(::getpid()) + ".las";
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    (void)tw2::convert3d::convert_point_cloud(path, nullptr);
  }
  return 0;
}

// GCC also reports floating-point comparisons, which libFuzzer does not take.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
