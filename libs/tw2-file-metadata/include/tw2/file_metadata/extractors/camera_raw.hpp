#pragma once
// Camera raw files: the largest embedded JPEG preview that decodes (found by
// walking the TIFF directories or the Fujifilm header, else by scanning for
// JPEG streams), turned upright, with the main EXIF facts as metadata.

#include <cstdint>
#include <utility>
#include <vector>

#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

// (offset, length) byte ranges that may hold a JPEG preview, in the order
// the directory walk found them (at most 64 directories, loops walked once).
std::vector<std::pair<std::uint64_t, std::uint64_t>> raw_preview_candidates(std::span<const std::uint8_t> bytes);

// The main EXIF facts of a file (make, model, lens, date, exposure, iso,
// width, height, resolution); none when the bytes carry no such facts.
std::optional<nlohmann::json> camera_exif_metadata(std::span<const std::uint8_t> bytes);

class CameraRawExtractor final : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override {
    return {"cr2", "nef", "arw", "dng", "orf", "pef", "rw2", "srw", "raf"};
  }
  // Failure: "no decodable preview found".
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;
};

}  // namespace tw2::file_metadata
