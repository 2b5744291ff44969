/*
 * Answers thumbnail and metadata requests from a cache, and runs extractors when the cache has no
 * row or an incomplete one. A miss goes through render_and_cache, which lets one thread render a
 * given content and resolution while others wait, then stores the result. resolve_thumbnail then
 * reads the row back, since the picture's path comes from the cache and not from the extractor. It
 * also repairs rows that lack certain metadata. The override, batch and promotion methods pass
 * straight to the cache and start no extraction.
 */
#include "tw2/file_metadata/provider/metadata_provider.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "cache/picture_codec.hpp"

namespace tw2::file_metadata {
namespace {

// Changes only A to Z, whatever the locale; bytes of other characters stay as they are.
std::string provider_ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Source kind, source identity and resolution, as the scheduler's job key.
std::string render_key(const ContentLocator& locator, const ThumbnailResolution& resolution) {
  // A working copy is identified by both locator parts. The other form uses the first part alone,
  // so locators that differ only in the second share one render.
  if (locator.kind == ContentLocator::Kind::working_copy)
    return "working_copy\n" + locator.first + ":" + locator.second + "\n" + resolution.name();
  return "blob_id\n" + locator.first + "\n" + resolution.name();
}

// Any exception from an extractor becomes a panicked error, so one bad file fails its own request
// and does not unwind through the provider.
ExtractResult run_guarded(const FileExtractor& extractor, std::span<const std::uint8_t> bytes, std::uint32_t edge,
                          const std::string& extension, const std::optional<std::string>& path) {
  try {
    return extractor.extract(bytes, edge, extension,
                             path ? std::optional<std::string_view>(*path) : std::optional<std::string_view>());
  } catch (...) {
    return std::unexpected(ExtractError::panicked());
  }
}

// One running render. Waiters hold it by shared pointer, so it outlives its removal from the map
// until the last of them has woken.
struct InFlight {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
};

// The cache must not be null, as the methods call it unchecked. The registry and the fallback may
// both be null; a render then ends as unsupported.
class CachedMetadataProvider final : public MetadataProvider {
 public:
  CachedMetadataProvider(std::shared_ptr<ThumbnailCache> cache, std::shared_ptr<const ExtractorRegistry> registry,
                         SharedExtractor fallback)
      : cache_(std::move(cache)), registry_(std::move(registry)), fallback_(std::move(fallback)) {}

  std::expected<ResolvedThumbnail, ExtractError> resolve_thumbnail(const ContentLocator& locator,
                                                                   const ThumbnailResolution& resolution,
                                                                   ContentSource source, const std::string& extension,
                                                                   const std::optional<std::string>& path) override {
    auto cached = cache_->touch_render_entry(locator, resolution);
    if (!cached) return std::unexpected(cached.error());
    if (!*cached) {
      auto made = render_and_cache(locator, resolution, std::move(source), extension, path);
      if (!made) return std::unexpected(made.error());
      // The render reports no path, and a thread that waited for another's render gets metadata
      // alone, so the row is read back for the picture.
      auto again = cache_->read_render_entry(locator, resolution);
      if (!again) return std::unexpected(again.error());
      if (*again) return from_render(**again, true);
      // No row after a successful render means that nothing was stored. The metadata is still
      // worth returning, without a picture.
      return ResolvedThumbnail{std::nullopt, made->metadata, true};
    }
    CachedRender row = std::move(**cached);
    const std::string ext = provider_ascii_lower(extension);
    // A CAD row without the cad_source key is rendered again. The key marks a row as settled, so
    // later calls skip this branch.
    if ((ext == "dwg" || ext == "dxf") && !(row.metadata && row.metadata->is_object() && row.metadata->contains("cad_source"))) {
      auto made = render_and_cache(locator, resolution, std::move(source), extension, path);
      if (made) {
        // The re-render may have released the old row's picture: a failed
        // read must not hand that path back as an answer.
        auto again = cache_->read_render_entry(locator, resolution);
        if (!again) return std::unexpected(again.error());
        if (*again) return from_render(**again, true);
        return from_render(row, false);
      }
      // An io error may pass, so the row stays unstamped and the next request tries again. Other
      // errors fall through to the stamp, which stops the same failing render from being repeated.
      if (made.error().kind == ExtractErrorKind::io) return from_render(row, false);
      std::fprintf(stderr, "[tw2-file-metadata] CAD row repair failed, keeping the old picture: %s\n",
                   made.error().text().c_str());
      nlohmann::json stamped = row.metadata && row.metadata->is_object() ? *row.metadata : nlohmann::json::object();
      stamped["cad_source"] = "autocad-preview";
      if (auto w = cache_->replace_metadata(locator, stamped); !w)
        std::fprintf(stderr, "[tw2-file-metadata] CAD row stamp failed: %s\n", w.error().text().c_str());
      row.metadata = std::move(stamped);
      return from_render(row, false);
    }
    const bool photo = ext == "jpg" || ext == "jpeg" || ext == "tif" || ext == "tiff";
    // A photo row that has a width but no orientation counts as incomplete and is read again.
    const bool needs_orientation = photo && row.metadata && row.metadata->is_object() &&
                                   row.metadata->contains("width") && !row.metadata->contains("orientation");
    if (!row.metadata || needs_orientation) {
      auto property = registry_ ? registry_->property_extractor_for(extension) : nullptr;
      // Without a property extractor, or if the source cannot be read, the row is returned
      // unchanged and stays open to repair on a later call.
      if (!property) return from_render(row, false);
      auto bytes = source();
      if (!bytes) return from_render(row, false);
      auto extracted = run_guarded(*property, *bytes, 256, extension, path);
      // Found keys are laid over the row's own: a failed or partial
      // extraction must not wipe dimensions the row already holds.
      nlohmann::json fresh = row.metadata && row.metadata->is_object() ? *row.metadata : nlohmann::json::object();
      if (extracted && extracted->metadata && extracted->metadata->is_object())
        for (auto& [k, v] : extracted->metadata->items()) fresh[k] = v;
      // 1 is the EXIF value for an upright picture. Writing it when none was found keeps the row
      // from looking incomplete at the next request.
      if (photo && fresh.contains("width") && !fresh.contains("orientation")) fresh["orientation"] = 1;
      auto written = row.metadata ? cache_->replace_metadata(locator, fresh) : cache_->set_metadata_if_missing(locator, fresh);
      if (!written)
        std::fprintf(stderr, "[tw2-file-metadata] metadata backfill write failed: %s\n", written.error().text().c_str());
      // The caller gets the merged metadata even if the write failed; the next request then
      // repeats the work.
      row.metadata = std::move(fresh);
    }
    return from_render(row, false);
  }

  std::expected<std::optional<nlohmann::json>, ExtractError> resolve_file_metadata(
      const ContentLocator& locator, ContentSource source, const std::string& extension,
      const std::optional<std::string>& path) override {
    auto cached = cache_->read_cached_metadata_one(locator);
    if (!cached) return std::unexpected(cached.error());
    if (*cached) return *cached;
    // A miss runs a full low-resolution render, so asking for metadata also puts the thumbnail in
    // the cache.
    auto made = render_and_cache(locator, ThumbnailResolution::low(), std::move(source), extension, path);
    if (!made) return std::unexpected(made.error());
    return made->metadata;
  }

  std::expected<std::map<ContentLocator, nlohmann::json>, ExtractError> metadata_batch(
      const std::vector<ContentLocator>& locators) override {
    // Reads the cache only; a miss here does not start an extraction.
    return cache_->read_cached_metadata(locators);
  }
  std::expected<void, ExtractError> promote_renders(const ContentLocator& source,
                                                    const std::vector<ContentLocator>& targets) override {
    return cache_->promote_render(source, targets);
  }
  std::expected<std::vector<bool>, ExtractError> has_cached_render(const std::vector<ContentLocator>& locators,
                                                                   const ThumbnailResolution& resolution) override {
    return cache_->has_cached_render(locators, resolution);
  }
  std::expected<std::optional<std::filesystem::path>, ExtractError> set_render_override(
      const ContentLocator& locator, const ThumbnailResolution& resolution, std::span<const std::uint8_t> picture,
      const std::optional<FileThumbnailRef>& file) override {
    return cache_->set_render_override(locator, resolution, picture, file);
  }
  std::expected<std::optional<std::filesystem::path>, ExtractError> read_current_override_image(
      const FileThumbnailRef& file, const ThumbnailResolution& resolution) override {
    return cache_->read_override_image(project_id_text(file.project), file.rel_path, "", resolution);
  }
  std::expected<bool, ExtractError> clear_override_for_locator(const FileThumbnailRef& file,
                                                               const ContentLocator& locator) override {
    std::optional<std::string> version;
    // A working copy leaves the version unset, while other locators pass the first part of their
    // content key.
    if (locator.kind != ContentLocator::Kind::working_copy) version = content_key_of(locator).first;
    return cache_->clear_override(project_id_text(file.project), file.rel_path, version);
  }
  std::expected<std::vector<bool>, ExtractError> has_overrides(const std::vector<FileThumbnailRef>& files) override {
    return cache_->has_overrides(files);
  }
  std::expected<bool, ExtractError> promote_override(const FileThumbnailRef& file, const std::string& content_id,
                                                     const ThumbnailResolution& resolution, bool replace) override {
    return cache_->pin_override_to_version(file, content_id, resolution, replace);
  }
  std::expected<std::optional<CachedRender>, ExtractError> read_render_for_file(
      const FileThumbnailRef& file, const std::string& content_id, const ThumbnailResolution& resolution) override {
    return cache_->read_render_for_file(file, content_id, resolution);
  }
  std::expected<std::optional<std::filesystem::path>, ExtractError> read_override_image_at(
      const FileThumbnailRef& file, const std::string& version, const ThumbnailResolution& resolution) override {
    return cache_->read_override_image(project_id_text(file.project), file.rel_path, version, resolution);
  }
  std::expected<bool, ExtractError> clear_override_at(const FileThumbnailRef& file,
                                                      const std::optional<std::string>& version) override {
    return cache_->clear_override(project_id_text(file.project), file.rel_path, version);
  }

 private:
  // made_now is the caller's word: resolve_thumbnail passes true after render_and_cache even when
  // the picture came from another thread's render.
  static ResolvedThumbnail from_render(const CachedRender& render, bool made_now) {
    ResolvedThumbnail out;
    if (render.picture) out.picture_path = render.picture->path.string();
    out.metadata = render.metadata;
    out.made_now = made_now;
    return out;
  }

  // Clears the in-flight entry on every way out of a render.
  struct Finish {
    CachedMetadataProvider& self;
    std::string key;
    std::shared_ptr<InFlight> record;
    ~Finish() {
      {
        // The entry leaves the map before done is set, so a waiter that wakes and loops finds the
        // key free. The two locks are taken one after the other, not nested.
        std::lock_guard lock(self.in_flight_mutex_);
        auto it = self.in_flight_.find(key);
        if (it != self.in_flight_.end() && it->second == record) self.in_flight_.erase(it);
      }
      {
        std::lock_guard lock(record->mutex);
        record->done = true;
      }
      record->done_signal.notify_all();
    }
  };

  // Returns the extractor's output, or metadata alone when another thread did the work. An error
  // is returned but not cached, so a later request starts afresh.
  std::expected<ExtractOutput, ExtractError> render_and_cache(const ContentLocator& locator,
                                                              const ThumbnailResolution& resolution,
                                                              ContentSource source, const std::string& extension,
                                                              const std::optional<std::string>& path) {
    const std::string key = render_key(locator, resolution);
    std::shared_ptr<InFlight> mine;
    for (;;) {
      std::shared_ptr<InFlight> other;
      {
        std::lock_guard lock(in_flight_mutex_);
        auto it = in_flight_.find(key);
        // Finding no running entry and adding our own happen under one lock, so two threads cannot
        // both claim the same key.
        if (it == in_flight_.end() || it->second->done) {
          mine = std::make_shared<InFlight>();
          in_flight_[key] = mine;
          break;
        }
        other = it->second;
      }
      {
        std::unique_lock lock(other->mutex);
        // The predicate covers a render that finished between the map look-up and this wait; its
        // signal has already gone by.
        other->done_signal.wait(lock, [&] { return other->done; });
      }
      auto cached = cache_->read_render_entry(locator, resolution);
      if (!cached) return std::unexpected(cached.error());
      // The cached row holds the picture, so only the metadata is passed back. If there is no row,
      // the other render failed or stored nothing, and the loop lets this thread try.
      if (*cached) return ExtractOutput{std::nullopt, (*cached)->metadata};
    }
    // Has to exist before the first return below, or waiters on this key would sleep on after an
    // early exit.
    Finish finish{*this, key, mine};

    const std::string ext = provider_ascii_lower(extension);
    SharedExtractor preview = registry_ ? registry_->preview_extractor_for(extension) : nullptr;
    if (!preview) preview = fallback_;
    SharedExtractor property = registry_ ? registry_->property_extractor_for(extension) : nullptr;
    if (!preview && !property) return std::unexpected(ExtractError::unsupported());
    // The bytes are fetched only once some extractor is known to apply, so an unsupported file is
    // not read.
    auto bytes = source();
    if (!bytes) return std::unexpected(bytes.error());
    const std::uint32_t edge = resolution.pixels();

    std::optional<nlohmann::json> property_metadata;
    if (property) {
      auto extracted = run_guarded(*property, *bytes, edge, extension, path);
      // A property failure is dropped here, since the preview may still succeed.
      if (extracted && extracted->metadata) property_metadata = std::move(extracted->metadata);
    }

    std::optional<EncodedPicture> passed;
    // AVIF is stored as it is, without decoding: up to 8 MiB at either resolution, and at any size
    // for high. Its header is not read, so the dimensions go in as 0.
    if (ext == "avif" && (bytes->size() <= 8388608 || resolution.high)) {
      passed = EncodedPicture{*bytes, "avif", 0, 0};
    } else if (resolution.high && (ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "gif" || ext == "webp")) {
      // A picture that already fits the edge on both sides, equality included, is kept byte for
      // byte instead of being encoded again. A header that gives no size sends the file to the
      // preview extractor.
      if (auto size = cache_detail::picture_header_size(*bytes); size && size->first <= edge && size->second <= edge)
        passed = EncodedPicture{*bytes, ext == "jpeg" ? "jpg" : ext, size->first, size->second};
    }

    ExtractOutput result;
    if (passed) {
      result.thumbnail = std::move(passed);
      result.metadata = property_metadata;
    } else {
      // A missing preview extractor is expressed as an unsupported error, so a file with only
      // properties takes the same path as one whose preview failed.
      ExtractResult extracted = preview ? run_guarded(*preview, *bytes, edge, extension, path)
                                        : ExtractResult(std::unexpected(ExtractError::unsupported()));
      if (extracted) {
        result.thumbnail = std::move(extracted->thumbnail);
        result.metadata = std::move(extracted->metadata);
        if (property_metadata && property_metadata->is_object()) {
          if (!result.metadata || !result.metadata->is_object()) result.metadata = nlohmann::json::object();
          // Property values win over those from the preview: a preview width of 256 is replaced by
          // a property width of 4000.
          for (auto& [k, v] : property_metadata->items()) (*result.metadata)[k] = v;
        }
      } else if (property_metadata) {
        // The preview failed but properties were found, so the call succeeds without a picture.
        result.metadata = std::move(property_metadata);
      } else {
        return std::unexpected(extracted.error());
      }
    }
    // An empty result is not stored, so the next request renders again. A failed store is only
    // logged, as the caller can still use the result.
    if (result.thumbnail || result.metadata) {
      if (auto stored = cache_->store_render(locator, resolution, result.thumbnail, result.metadata); !stored)
        std::fprintf(stderr, "[tw2-file-metadata] cache insert failed: %s\n", stored.error().text().c_str());
    }
    return result;
  }

  std::shared_ptr<ThumbnailCache> cache_;
  std::shared_ptr<const ExtractorRegistry> registry_;
  SharedExtractor fallback_;
  // Guards the map alone and is released before any extractor runs, so renders of different keys
  // proceed side by side.
  std::mutex in_flight_mutex_;
  std::unordered_map<std::string, std::shared_ptr<InFlight>> in_flight_;
};

}  // namespace

std::shared_ptr<MetadataProvider> make_metadata_provider(std::shared_ptr<ThumbnailCache> cache,
                                                         std::shared_ptr<const ExtractorRegistry> registry,
                                                         SharedExtractor fallback) {
  return std::make_shared<CachedMetadataProvider>(std::move(cache), std::move(registry), std::move(fallback));
}

}  // namespace tw2::file_metadata
