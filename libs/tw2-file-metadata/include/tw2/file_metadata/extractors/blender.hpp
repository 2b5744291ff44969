#pragma once
// Blender scene files: the raw RGBA preview of their "TEST" block, from
// plain, gzip- or zstd-compressed files. No metadata.

#include <cstdint>

#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

// Compressed files inflate to at most this many bytes; of a larger one only
// that prefix is searched for the preview.
inline constexpr std::uint64_t kMaxBlenderInflated = 256ull << 20;

class BlenderExtractor final : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override { return {"blend", "blend1"}; }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;
};

}  // namespace tw2::file_metadata
