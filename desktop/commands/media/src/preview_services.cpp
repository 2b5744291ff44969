/*
 * Opens the thumbnail cache and builds the provider and scheduler that depend on it. If the cache
 * in the data folder cannot be opened, a fresh temporary folder takes its place for the session,
 * and only a failure there is returned as an error.
 */
#include "tw2/commands/media/preview_services.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include "tw2/logging/event.hpp"

namespace tw2::commands::media {

namespace fs = std::filesystem;

std::expected<std::shared_ptr<PreviewServices>, std::string> open_preview_services(
    const fs::path& data_dir, const file_metadata::FileKindTableOptions& options, unsigned workers) {
  auto services = std::make_shared<PreviewServices>();
  std::error_code ec;
  // The error is not checked here, because a folder that could not be made shows up when the cache
  // is opened in it.
  fs::create_directories(data_dir / "thumbnails", ec);
  auto cache = file_metadata::open_thumbnail_cache(data_dir / "thumbnails", file_metadata::CACHE_MAX_BYTES);
  if (!cache) {
    logging::log(logging::Level::Warn, "app",
                 "thumbnail cache not opened (" + cache.error().text() + "); using a private one for this session",
                 {{"dir", (data_dir / "thumbnails").string()}});
    // Without a temporary folder the pattern would name one in the current folder.
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return std::unexpected("no private thumbnail folder: " + ec.message());
    std::string pattern = (temp / "tw2-thumbnails-XXXXXX").native();
    // mkdtemp writes the final name into pattern itself, so the later uses of pattern refer to the
    // folder it made.
    if (!::mkdtemp(pattern.data()))
      return std::unexpected("no private thumbnail folder: " + std::string(std::strerror(errno)));
    auto private_cache = file_metadata::open_thumbnail_cache(pattern, file_metadata::CACHE_MAX_BYTES);
    if (!private_cache) {
      // The cache has not adopted the folder yet, so it must be removed here.
      fs::remove_all(pattern, ec);
      return std::unexpected(private_cache.error().text());
    }
    (*private_cache)->adopt_private_folder(pattern);
    cache = std::move(private_cache);
    services->private_cache = true;
  }
  services->cache = *cache;
  services->file_kinds =
      std::make_shared<const file_metadata::ExtractorRegistry>(file_metadata::build_file_kind_tables(options));
  // The order matters: the provider takes the cache and the file kinds, and the scheduler takes
  // the provider.
  services->provider = file_metadata::make_metadata_provider(services->cache, services->file_kinds);
  services->scheduler = file_metadata::ThumbnailScheduler::create(services->provider, workers);
  return services;
}

}  // namespace tw2::commands::media
