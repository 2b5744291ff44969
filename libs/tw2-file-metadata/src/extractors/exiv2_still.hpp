#pragma once
// Which bytes go to exiv2's image readers: still pictures only. Its video
// container readers (QuickTime, RIFF, Matroska, ASF) were seen running for
// minutes on a damaged file, and no picture's facts live there.

#include <cstdint>
#include <span>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

namespace tw2::file_metadata::exiv2_detail {

// exiv2 0.27's numbers of its video types (riffvideo.hpp, matroskavideo.hpp,
// quicktimevideo.hpp, asfvideo.hpp; those headers do not build on their own).
inline constexpr int kExiv2Riff = 20, kExiv2Matroska = 21, kExiv2QuickTime = 22, kExiv2Asf = 24;

// Never throws: exiv2's own type probes throw on some damaged headers.
inline bool exiv2_reads_as_still_picture(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return false;
  try {
    const int type = Exiv2::ImageFactory::getType(bytes.data(), static_cast<long>(bytes.size()));
    return type != Exiv2::ImageType::none && type != kExiv2Riff && type != kExiv2Matroska &&
           type != kExiv2QuickTime && type != kExiv2Asf;
  } catch (...) {
    return false;
  }
}

}  // namespace tw2::file_metadata::exiv2_detail
