#pragma once
// Header facts of EXR, HDR, TGA and ICO images: size, bits per sample and
// channel layout. Never a picture, never a failure: a file that cannot be
// read has no properties.

#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

// Keys: "width", "height", "bit_depth", "color_profile" ("RGB", "RGBA", "Y",
// "YA").
class ImagePropertyExtractor final : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override { return {"exr", "hdr", "tga", "ico"}; }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;
};

}  // namespace tw2::file_metadata
