#pragma once
// LAS point clouds sampled within a point budget into one glTF point
// primitive with colours. The LAS reader is our own (a fixed header and
// fixed-size records, every length checked against the file). LAZ needs a
// decompressor this build does not have: compressed clouds fail with a Load
// error saying so. Runs on the caller's thread; the only shared value is the
// cancel flag behind the progress object.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <variant>

#include "tw2/convert3d/convert_types.hpp"
#include "tw2/convert3d/gltf_document.hpp"

namespace tw2::convert3d {

inline constexpr std::uint64_t kPointBudget = 3'000'000;
inline constexpr std::uint64_t kChunkSamplingThreshold = 60'000'000;
inline constexpr std::uint64_t kSeekThresholdBytes = 65'536;

struct SequentialPlan {
  std::uint64_t stride;
};
struct SeekEachPlan {
  std::uint64_t stride;
};
struct ChunksPlan {
  std::uint64_t chunk_size, chunk_stride, points_per_chunk, chunks;
};
using SamplingPlan = std::variant<SequentialPlan, SeekEachPlan, ChunksPlan>;

// `chunk_size`: the compressed cloud's fixed chunk size, 0 or 4294967295
// when it has none.
SamplingPlan choose_sampling_plan(std::uint64_t points, std::uint32_t record_length, bool compressed,
                                  std::uint64_t chunk_size);

// `read_done`, when given, receives the moment the sampled points were read:
// the load stage ends there and building the document begins.
std::expected<GltfDocument, ConvertError> convert_point_cloud(
    const std::filesystem::path& input, ConversionProgress* progress,
    std::chrono::steady_clock::time_point* read_done = nullptr);

// Header facts of a LAS file, for the probes.
struct LasHeader {
  std::uint64_t points = 0;
  std::uint32_t record_length = 0;
  std::uint8_t format = 0;
  bool compressed = false;
  bool has_colour = false;
  std::uint64_t data_offset = 0;
  double scale[3] = {1, 1, 1}, offset[3] = {0, 0, 0};
  double min[3] = {0, 0, 0}, max[3] = {0, 0, 0};
};
std::expected<LasHeader, ConvertError> read_las_header(const std::filesystem::path& input);

}  // namespace tw2::convert3d
