#pragma once
// Technical properties of video, audio and image files (dimensions, duration,
// frame rate, codec, sample rate, ...) as metadata, never a picture. The
// fields come from the MediaInfo library when it was loaded, otherwise from
// ffmpeg's demuxers; JPEG and TIFF files also get their EXIF facts.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tw2/file_metadata/provider/extractor.hpp"
#include "tw2/file_metadata/provider/mediainfo_library.hpp"

namespace tw2::file_metadata {

// MediaInfo's stream kinds used here.
enum class MediaStreamKind : int { general = 0, video = 1, audio = 2, image = 5 };

// What one probe found: whether the file was recognised at all, and the text
// of each field read (stream 0 of its kind), keyed by kind and field name.
struct MediaFields {
  bool accepted = false;
  std::map<std::pair<MediaStreamKind, std::string>, std::string> text;
  std::optional<std::string> get(MediaStreamKind kind, const std::string& name) const;
};

// The bytes of a file handed to the prober: a JPEG ("jpg"/"jpeg", starting
// FF D8) up to 65,537 bytes past its first start-of-scan marker, every other
// file whole.
std::size_t media_feed_length(std::span<const std::uint8_t> content, std::string_view extension);

// The metadata object built from probed fields (none when nothing was
// accepted or no key was set).
std::optional<nlohmann::json> media_metadata_from_fields(const MediaFields& fields);

// Probes `bytes` with ffmpeg's demuxers and reports the fields MediaInfo
// would name, so both sources feed one metadata builder.
MediaFields probe_media_with_ffmpeg(std::span<const std::uint8_t> bytes);

class MediaPropertyExtractor final : public FileExtractor {
 public:
  // Uses the loaded MediaInfo library, or ffmpeg when `media` is null.
  explicit MediaPropertyExtractor(std::shared_ptr<MediaInfoLibrary> media = nullptr);

  std::vector<std::string> extensions() const override;
  // Metadata only. Calls through MediaInfo are serialised on its one handle.
  // Failure: "lock poisoned: {}" after a call failed while it held the
  // MediaInfo handle's lock.
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;

  bool uses_mediainfo() const { return media_ != nullptr; }

 private:
  MediaFields probe_with_mediainfo(std::span<const std::uint8_t> bytes) const;
  std::shared_ptr<MediaInfoLibrary> media_;
  mutable std::mutex lock_;
  mutable std::optional<std::string> poisoned_;
};

}  // namespace tw2::file_metadata
