#pragma once
// The preview cache, the file-kind tables, the metadata provider and the
// thumbnail scheduler of the application, opened once at set-up and shared
// by the thumbnail commands. Each object locks itself.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "tw2/file_metadata/cache/thumbnail_cache.hpp"
#include "tw2/file_metadata/provider/metadata_provider.hpp"
#include "tw2/file_metadata/provider/registry.hpp"
#include "tw2/file_metadata/scheduler/thumbnail_scheduler.hpp"

namespace tw2::commands::media {

struct PreviewServices {
  std::shared_ptr<file_metadata::ThumbnailCache> cache;
  std::shared_ptr<const file_metadata::ExtractorRegistry> file_kinds;
  std::shared_ptr<file_metadata::MetadataProvider> provider;
  std::shared_ptr<file_metadata::ThumbnailScheduler> scheduler;
  // The cache lives in a temporary folder of this session only.
  bool private_cache = false;
};

// Opens the cache in "thumbnails" of the data folder (1 GiB of pictures);
// when that fails, logs "thumbnail cache not opened ({}); using a private one
// for this session" and opens one in a fresh "tw2-thumbnails-" temporary
// folder that goes with the handle. `workers` 0: one per processor.
std::expected<std::shared_ptr<PreviewServices>, std::string> open_preview_services(
    const std::filesystem::path& data_dir, const file_metadata::FileKindTableOptions& options, unsigned workers = 0);

}  // namespace tw2::commands::media
