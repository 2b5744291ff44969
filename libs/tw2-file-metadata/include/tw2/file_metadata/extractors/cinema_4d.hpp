#pragma once
// Cinema 4D documents (".c4d"): the document's own preview picture, read by
// the thumbnail render worker, through the pool when there is one and by a
// one-shot worker run otherwise (or when the pooled render fails).

#include <filesystem>
#include <memory>

#include "tw2/file_metadata/provider/extractor.hpp"
#include "tw2/file_metadata/worker/thumbnail_worker_pool.hpp"

namespace tw2::file_metadata {

// Time limit of one Cinema 4D preview, pooled or one-shot.
inline constexpr std::chrono::seconds kCinema4dTimeout{180};

class Cinema4dExtractor final : public FileExtractor {
 public:
  // `tools_folder` holds "tw-thumb-worker"; `pool` may be null.
  Cinema4dExtractor(std::filesystem::path tools_folder, std::shared_ptr<ThumbnailWorkerPool> pool)
      : tools_folder_(std::move(tools_folder)), pool_(std::move(pool)) {}
  std::vector<std::string> extensions() const override { return {"c4d"}; }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;

 private:
  std::filesystem::path tools_folder_;
  std::shared_ptr<ThumbnailWorkerPool> pool_;
};

}  // namespace tw2::file_metadata
