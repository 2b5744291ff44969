#pragma once
// The one entry of the 3D conversion: any supported 3D file on disk becomes
// one GLB file on disk, chosen by extension (gltf re-packed, glb passed
// through after a header check, las/laz sampled, stl/ply meshed, everything
// else loaded as a scene). Synchronous; the progress object, when given, is
// asked for cancellation at the stage boundaries and by the converters.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tw2/convert3d/convert_types.hpp"

namespace tw2::convert3d {

struct ConvertOutput {
  std::vector<std::string> animation_names;
  std::chrono::nanoseconds load_time{0};
  std::chrono::nanoseconds convert_time{0};
  std::chrono::nanoseconds write_time{0};
};

std::expected<ConvertOutput, ConvertError> convert_to_gltf(const std::filesystem::path& input,
                                                           const std::filesystem::path& output,
                                                           const ConvertOptions& options, ConversionProgress* progress);

}  // namespace tw2::convert3d
