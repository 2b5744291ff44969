#pragma once
// USD scene files (usd, usda, usdc, usdz): the system thumbnail service draws
// the file; its picture is scaled to a WebP thumbnail. No metadata.
//
// The file is read in place when its path is known; otherwise its bytes are
// written to "input.{extension}" ("input.dat" without one) in a temporary
// folder that is removed afterwards, whatever happens. This machine's
// stand-in service has no USD renderer, so there it answers "unsupported
// format".

#include <cstdint>
#include <filesystem>
#include <functional>

#include "tw2/file_metadata/extractors/quicklook.hpp"
#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

// Asks the system thumbnail service for a picture of a file on disk, at most
// edge × edge pixels.
using SystemThumbnailService =
    std::function<std::expected<QuickLookImage, ExtractError>(const std::filesystem::path& file, std::uint32_t edge)>;

class UsdSceneExtractor final : public FileExtractor {
 public:
  // Without a service given: quicklook_thumbnail with its time limit.
  explicit UsdSceneExtractor(SystemThumbnailService service = {});
  std::vector<std::string> extensions() const override;
  // Errors: io() when the temporary folder or file cannot be made, the
  // service's error, or "WebP encode error: {}".
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;

 private:
  SystemThumbnailService service_;
};

}  // namespace tw2::file_metadata
