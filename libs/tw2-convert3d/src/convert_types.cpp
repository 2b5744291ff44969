/*
 * Maps an error's kind to the one-line message shown for it; load, outside-folder, animation-bake
 * and I/O errors carry their detail text, the others use fixed wording.
 */
#include "tw2/convert3d/convert_types.hpp"

namespace tw2::convert3d {

std::string ConvertError::text() const {
  switch (kind) {
    case Kind::Load:
    case Kind::OutsideFolder: return "failed to load file: " + detail;
    case Kind::AnimationBake: return "animation baking failed: " + detail;
    case Kind::NoTriangleGeometry: return "file contains no triangle geometry";
    case Kind::SkinClusterWithoutBone: return "skin cluster has no bone node";
    case Kind::Io: return detail;
    case Kind::Cancelled: return "conversion cancelled";
    case Kind::TooLarge: return "the GLB would exceed 4 GiB";
  }
  // Reached only when kind holds a value that no case names.
  return {};
}

}  // namespace tw2::convert3d
