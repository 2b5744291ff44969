/*
 * Turns media bytes held in memory into JSON metadata such as size, duration and codec. Two
 * sources fill the same MediaFields table, text keyed by stream kind and MediaInfo field name:
 * ffmpeg when the extractor has no MediaInfo library, that library otherwise.
 * media_metadata_from_fields parses the table, so both sources must agree on names, on
 * milliseconds for durations and on clockwise rotation. The MediaInfo handle is shared between
 * calls and used under a lock, while an ffmpeg probe builds its own context. For JPEG and TIFF,
 * EXIF values are laid over the result last and orientation is applied to width and height.
 */
#include "tw2/file_metadata/extractors/media_properties.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include "extractors/av_memory_input.hpp"
#include "extractors/gerber/text_format.hpp"
#include "tw2/file_metadata/extractors/camera_raw.hpp"
#include "tw2/file_metadata/extractors/common_image.hpp"

namespace tw2::file_metadata {

namespace {

const std::vector<std::string>& media_extensions() {
  static const std::vector<std::string> list = {
      "mp4", "mov", "webm", "avi", "mkv", "ogv", "m4v", "3gp", "mpg",  "mpeg", "wmv", "flv", "mxf",
      "m2ts", "vob", "asf", "wav", "mp3", "flac", "aac", "m4a", "aiff", "aif", "ogg", "oga", "caf",
      "png", "jpg", "jpeg", "gif", "webp", "bmp", "avif", "heic", "heif", "tiff", "tif"};
  return list;
}

// Changes A to Z and leaves other bytes as they are, so the process locale has no influence on
// extension matching.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string media_trim(std::string_view text) {
  const auto b = text.find_first_not_of(" \t\r\n\f\v");
  // Text of nothing but whitespace ends here; without this test the substr below would start at
  // npos and throw.
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(b, text.find_last_not_of(" \t\r\n\f\v") - b + 1));
}

// Decimal digits with an optional leading "+", fitting `max`.
std::optional<std::uint64_t> parse_media_whole(const std::string& text, std::uint64_t max) {
  std::size_t i = text.starts_with('+') ? 1 : 0;
  // Rejects both an empty text and a lone "+".
  if (i == text.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d > max without computing it, so nothing wraps. With max 4294967295 and v
    // 429496729, a digit 5 passes (4294967290 / 10 = 429496729) and a digit 6 fails (4294967289 /
    // 10 = 429496728). `max` must be at least 9, or max - d itself would wrap.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Not strtod: under a comma-decimal process locale it stops at the ".", and
// it also reads hexadecimal text.
std::optional<double> parse_media_real(const std::string& text) { return gerber::read_decimal(text); }

// JSON has no notation for infinity or NaN. The key stays present with null, which differs from a
// missing field, whose key is left out.
nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// ffmpeg as the field source.

// MediaInfo's format names for the codecs ffmpeg names differently, so the
// "codec" key means the same whichever library answered.
std::string mediainfo_format_name(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264: return "AVC";
    case AV_CODEC_ID_HEVC: return "HEVC";
    case AV_CODEC_ID_MPEG4: return "MPEG-4 Visual";
    case AV_CODEC_ID_MPEG2VIDEO: return "MPEG Video";
    case AV_CODEC_ID_MPEG1VIDEO: return "MPEG Video";
    case AV_CODEC_ID_VP8: return "VP8";
    case AV_CODEC_ID_VP9: return "VP9";
    case AV_CODEC_ID_AV1: return "AV1";
    case AV_CODEC_ID_PRORES: return "ProRes";
    case AV_CODEC_ID_THEORA: return "Theora";
    case AV_CODEC_ID_MP3: return "MPEG Audio";
    case AV_CODEC_ID_MP2: return "MPEG Audio";
    case AV_CODEC_ID_AAC: return "AAC";
    case AV_CODEC_ID_AC3: return "AC-3";
    case AV_CODEC_ID_FLAC: return "FLAC";
    case AV_CODEC_ID_VORBIS: return "Vorbis";
    case AV_CODEC_ID_OPUS: return "Opus";
    case AV_CODEC_ID_ALAC: return "ALAC";
    case AV_CODEC_ID_PNG: return "PNG";
    case AV_CODEC_ID_MJPEG: return "JPEG";
    case AV_CODEC_ID_GIF: return "GIF";
    case AV_CODEC_ID_WEBP: return "WebP";
    case AV_CODEC_ID_BMP: return "BMP";
    case AV_CODEC_ID_TIFF: return "TIFF";
    default: break;
  }
  // Codecs outside the table keep ffmpeg's own name, except that the sample layouts of PCM and
  // ADPCM are folded into one name each: pcm_s16le becomes "PCM". put_audio_fields compares
  // against "PCM" to choose a bit depth, so that spelling has to stay.
  if (const auto* d = avcodec_descriptor_get(id)) {
    const std::string name = d->name;
    if (name.starts_with("pcm_")) return "PCM";
    if (name.starts_with("adpcm_")) return "ADPCM";
    return name;
  }
  return {};
}

std::string mediainfo_primaries_name(AVColorPrimaries p) {
  switch (p) {
    // Unknown primaries give an empty string, which the callers' `put` drops. For images the
    // missing field then lets ColorSpace stand in as the colour profile.
    case AVCOL_PRI_UNSPECIFIED:
    case AVCOL_PRI_RESERVED:
    case AVCOL_PRI_RESERVED0: return {};
    case AVCOL_PRI_BT709: return "BT.709";
    case AVCOL_PRI_BT470BG: return "BT.601 PAL";
    case AVCOL_PRI_SMPTE170M: return "BT.601 NTSC";
    case AVCOL_PRI_BT2020: return "BT.2020";
    case AVCOL_PRI_SMPTE432: return "Display P3";
    default: break;
  }
  const char* name = av_color_primaries_name(p);
  return name ? name : "";
}

// Decides whether the video stream is filed as an image. ffmpeg names its single-picture demuxers
// after the format, as in "png_pipe", hence the suffix test; a missing format or name counts as
// not an image.
bool image_container(const AVInputFormat* format) {
  const std::string name = format && format->name ? format->name : "";
  return name == "image2" || name.ends_with("_pipe") || name == "gif" || name == "webp";
}

// Locale-free: the desktop's toolkit sets LC_NUMERIC from the environment.
std::string text_of(double v) {
  // Three decimals, so 23.976023976 becomes "23.976". A number too long for the buffer makes
  // to_chars report an error, and "0.000" is stored instead.
  char buf[64];
  const auto written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  return written.ec == std::errc() ? std::string(buf, written.ptr) : std::string("0.000");
}

// Writes one video stream under `kind`, either image or video. Image streams return early, so
// Rotation, FrameRate, FrameCount and Duration exist for videos alone.
void put_video_fields(MediaFields& f, MediaStreamKind kind, const AVFormatContext* ctx, const AVStream* s) {
  const auto* par = s->codecpar;
  auto put = [&](const char* name, std::string value) {
    // Empty values are not stored: the parser reads a missing entry as "unknown" and looks for
    // fallbacks on that basis.
    if (!value.empty()) f.text[{kind, name}] = std::move(value);
  };
  if (par->width > 0) put("Width", std::to_string(par->width));
  if (par->height > 0) put("Height", std::to_string(par->height));
  put("Format", mediainfo_format_name(par->codec_id));
  // Null when the decoder settled on no known pixel format, hence the checks on `desc` below.
  const auto* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format));
  // The depth stated by the codec comes first; the pixel format's first component is the fallback,
  // for example 10 for yuv420p10.
  if (par->bits_per_raw_sample > 0) put("BitDepth", std::to_string(par->bits_per_raw_sample));
  else if (desc && desc->nb_components > 0) put("BitDepth", std::to_string(desc->comp[0].depth));
  put("colour_primaries", mediainfo_primaries_name(par->color_primaries));
  if (kind == MediaStreamKind::image) {
    if (desc) {
      const bool alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
      // One or two components mean grey, or grey with alpha, giving "Y" or "YA"; an RGB format
      // with alpha gives "RGBA".
      std::string space = (desc->flags & AV_PIX_FMT_FLAG_RGB) ? "RGB" : desc->nb_components <= 2 ? "Y" : "YUV";
      put("ColorSpace", alpha ? space + "A" : space);
    }
    return;
  }
  std::size_t matrix_size = 0;
  const auto* matrix = av_stream_get_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
  // The display matrix is nine 32-bit integers, 36 bytes; a shorter block would be read past its
  // end by av_display_rotation_get.
  if (matrix && matrix_size >= 9 * sizeof(std::int32_t)) {
    const double angle = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
    // MediaInfo counts clockwise; ffmpeg's matrix angle is counter-clockwise.
    if (std::isfinite(angle)) put("Rotation", text_of(angle == 0 ? 0.0 : -angle));
  }
  // An unknown rate is 0/0 in ffmpeg, so both parts are tested before dividing.
  if (s->avg_frame_rate.num > 0 && s->avg_frame_rate.den > 0) put("FrameRate", text_of(av_q2d(s->avg_frame_rate)));
  if (s->nb_frames > 0) put("FrameCount", std::to_string(s->nb_frames));
  // Stream durations count time_base units, and the table wants milliseconds: 90000 units of
  // 1/30000 s give 3 s, stored as "3000.000".
  if (s->duration != AV_NOPTS_VALUE && s->duration > 0)
    put("Duration", text_of(static_cast<double>(s->duration) * av_q2d(s->time_base) * 1000.0));
  (void)ctx;
}

void put_audio_fields(MediaFields& f, const AVFormatContext* ctx, const AVStream* s) {
  const auto* par = s->codecpar;
  auto put = [&](const char* name, std::string value) {
    if (!value.empty()) f.text[{MediaStreamKind::audio, name}] = std::move(value);
  };
  put("Format", mediainfo_format_name(par->codec_id));
  if (par->sample_rate > 0) put("SamplingRate", std::to_string(par->sample_rate));
  if (par->ch_layout.nb_channels > 0) put("Channels", std::to_string(par->ch_layout.nb_channels));
  // Falls back to the bit rate of the whole container when the stream states none, so the figure
  // can then include other streams.
  const std::int64_t rate = par->bit_rate > 0 ? par->bit_rate : ctx->bit_rate;
  if (rate > 0) put("BitRate", std::to_string(rate));
  // Coded sample size is trusted as a bit depth for PCM alone; in compressed codecs it does not
  // describe the depth of the sound.
  if (par->bits_per_raw_sample > 0) put("BitDepth", std::to_string(par->bits_per_raw_sample));
  else if (mediainfo_format_name(par->codec_id) == "PCM" && par->bits_per_coded_sample > 0)
    put("BitDepth", std::to_string(par->bits_per_coded_sample));
  // Negative means not found. The stream's duration is in time_base units, the container's in
  // microseconds, so the first is multiplied up and the second divided by 1000.
  double ms = -1;
  if (s->duration != AV_NOPTS_VALUE && s->duration > 0)
    ms = static_cast<double>(s->duration) * av_q2d(s->time_base) * 1000.0;
  else if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) ms = static_cast<double>(ctx->duration) / 1000.0;
  if (ms >= 0) put("Duration", text_of(ms));
}

// MediaInfo feeding.

constexpr std::size_t kMediaInfoFinished = 8;
// Upper limit for one feeding step; the last block of the file is shorter.
constexpr std::uint64_t kMediaInfoBlock = 64 * 1024;
// All bits set is the library's way of saying that it wants no jump and reads on from where it is.
constexpr std::uint64_t kMediaInfoNoJump = std::numeric_limits<std::uint64_t>::max();
constexpr int kMediaInfoRounds = 64;
constexpr std::size_t kMediaInfoAccepted = 1;
// Default limit for whole numbers in the metadata; a larger value is left out instead of being cut
// down.
constexpr std::uint64_t kMediaU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// Returns nothing for a missing entry and for one that is blank after trimming, so callers have
// one case to handle.
std::optional<std::string> MediaFields::get(MediaStreamKind kind, const std::string& name) const {
  auto it = text.find({kind, name});
  if (it == text.end()) return std::nullopt;
  std::string t = media_trim(it->second);
  if (t.empty()) return std::nullopt;
  return t;
}

// Shortens what a probe gets to see of a JPEG: the headers and the first part of the compressed
// scan hold the properties. Walks the marker segments until the start of scan; other formats, and
// JPEGs whose segments do not add up, are fed whole.
std::size_t media_feed_length(std::span<const std::uint8_t> content, std::string_view extension) {
  const std::size_t size = content.size();
  const std::string ext = lower_ascii(extension);
  if ((ext != "jpg" && ext != "jpeg") || size < 4 || content[0] != 0xFF || content[1] != 0xD8) return size;
  std::size_t at = 2;
  while (at < size) {
    // Segments must follow one another directly, each led by 0xFF; the inner loop then also passes
    // repeated 0xFF fill bytes.
    if (content[at] != 0xFF) return size;
    while (at < size && content[at] == 0xFF) ++at;
    if (at >= size) return size;
    const std::uint8_t marker = content[at];
    // These markers stand alone without a length field, so reading one would take the next
    // marker's bytes for a size.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      ++at;
      continue;
    }
    if (marker == 0xD9) return size;
    // `at` is the scan marker's second byte. With it at offset 600, the feed ends at 600 + 65537 =
    // 66137 bytes, or at the end of the file if that comes sooner.
    if (marker == 0xDA) return std::min<std::size_t>(size, at + 65537);
    if (at + 2 >= size) return size;
    const std::size_t length = (static_cast<std::size_t>(content[at + 1]) << 8) | content[at + 2];
    // The length counts its own two bytes, so less than 2 is malformed.
    if (length < 2) return size;
    // Steps over the marker byte plus the segment. For FF E0 00 10 at offset 2, `at` is 3 and the
    // length 16, so the next marker is expected at 20.
    at += 1 + length;
  }
  return size;
}

namespace {
// ffmpeg's PNG demuxer sizes its packet from the chunk lengths the file
// declares; a length past the end of the file would have it allocate that
// much before finding the data missing.
bool png_chunks_fit(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // Anything without the PNG signature passes, as this test has no say about other formats.
  if (bytes.size() < sizeof kSignature || !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin()))
    return true;
  std::size_t at = sizeof kSignature;
  while (at + 8 <= bytes.size()) {
    const std::uint64_t length = (std::uint64_t{bytes[at]} << 24) | (std::uint64_t{bytes[at + 1]} << 16) |
                                 (std::uint64_t{bytes[at + 2]} << 8) | bytes[at + 3];
    // 12 is the chunk's length field, type and checksum, 4 bytes each. The sum is done in 64 bits,
    // so a declared length near 2^32 cannot wrap round and appear to fit.
    if (length + 12 > bytes.size() - at) return false;
    // Bytes after the closing chunk are not examined.
    if (std::memcmp(bytes.data() + at + 4, "IEND", 4) == 0) return true;
    at += static_cast<std::size_t>(length) + 12;
  }
  return true;
}
}  // namespace

// Opens the bytes through a custom I/O context and fills the table from the first usable video and
// audio stream. Failures are not reported separately: the result comes back with `accepted` false.
MediaFields probe_media_with_ffmpeg(std::span<const std::uint8_t> bytes) {
  MediaFields out;
  if (bytes.empty() || !png_chunks_fit(bytes)) return out;
  // Handed to both callbacks as their opaque pointer, so it must stay alive until `io` has been
  // freed.
  detail::AvMemoryInput input{bytes};
  constexpr int kBuffer = 1 << 15;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
  if (!buffer) return out;
  AVIOContext* io = avio_alloc_context(buffer, kBuffer, 0, &input, detail::av_memory_read, nullptr,
                                        detail::av_memory_seek);
  if (!io) {
    // The I/O context that would have taken over the buffer does not exist, so the buffer is freed
    // directly.
    av_free(buffer);
    return out;
  }
  AVFormatContext* ctx = avformat_alloc_context();
  if (!ctx) {
    av_freep(&io->buffer);
    avio_context_free(&io);
    return out;
  }
  // The context has not been opened yet, so it is released with avformat_free_context, and the I/O
  // context separately after it.
  if (!detail::refuse_nested_inputs(ctx)) {
    avformat_free_context(ctx);
    av_freep(&io->buffer);
    avio_context_free(&io);
    return out;
  }
  ctx->pb = io;
  // Tells libavformat that `pb` belongs to the caller; avformat_close_input then leaves it alone
  // and it is freed at the end of this function.
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  detail::prepare_ffmpeg_for_outside_files();
  // avformat_open_input frees the context itself on failure.
  if (avformat_open_input(&ctx, nullptr, nullptr, nullptr) == 0) {
    // Headers alone often lack frame rate or pixel format, so ffmpeg reads some packets as well.
    // The file counts as accepted once this succeeds.
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
      out.accepted = true;
      if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0)
        out.text[{MediaStreamKind::general, "Duration"}] = text_of(static_cast<double>(ctx->duration) / 1000.0);
      const bool image = image_container(ctx->iformat);
      const AVStream* video = nullptr;
      const AVStream* audio = nullptr;
      for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* s = ctx->streams[i];
        const auto type = s->codecpar->codec_type;
        // The first stream of each type wins. Cover art is a video stream with one picture; taking
        // it would make a song look like a video, since video fields go before audio fields later
        // on.
        if (type == AVMEDIA_TYPE_VIDEO && !video && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) video = s;
        if (type == AVMEDIA_TYPE_AUDIO && !audio) audio = s;
      }
      if (video) put_video_fields(out, image ? MediaStreamKind::image : MediaStreamKind::video, ctx, video);
      if (audio) put_audio_fields(out, ctx, audio);
    }
    avformat_close_input(&ctx);
  }
  // Reached after success and failure alike. The buffer is freed through `io` because libavformat
  // may have replaced the one allocated above.
  if (io) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
  return out;
}

// Picks one stream kind, in the order video, image, audio, and converts its text fields to JSON
// keys. Fields that are missing or do not parse leave their key out.
std::optional<nlohmann::json> media_metadata_from_fields(const MediaFields& f) {
  if (!f.accepted) return std::nullopt;
  using K = MediaStreamKind;
  auto whole = [&](K kind, const char* name, std::uint64_t max = kMediaU32Max) -> std::optional<std::uint64_t> {
    auto t = f.get(kind, name);
    return t ? parse_media_whole(*t, max) : std::nullopt;
  };
  auto real = [&](K kind, const char* name) -> std::optional<double> {
    auto t = f.get(kind, name);
    return t ? parse_media_real(*t) : std::nullopt;
  };
  nlohmann::json m = nlohmann::json::object();
  auto set_whole = [&](const char* key, std::optional<std::uint64_t> v) {
    if (v) m[key] = *v;
  };
  auto set_text = [&](const char* key, std::optional<std::string> v) {
    if (v) m[key] = *v;
  };
  // The stream kind is decided by the field being there, not by its text
  // parsing: a video whose width reads oddly still reports its frame rate
  // and codec, not its audio track's.
  if (f.get(K::video, "Width")) {
    const auto width = whole(K::video, "Width");
    const auto height = whole(K::video, "Height");
    bool exchange = false;
    // Height has to be known before an exchange; otherwise a lone width would be reported as the
    // height.
    if (auto rotation = real(K::video, "Rotation"); rotation && std::isfinite(*rotation) && height) {
      // fmod keeps the sign, so "-90.000" gives -90 and then 270. Within one degree of 90 or 270
      // the picture is shown on its side: 1920 by 1080 is reported as 1080 by 1920.
      double r = std::fmod(*rotation, 360.0);
      if (r < 0) r += 360.0;
      exchange = std::fabs(r - 90.0) <= 1.0 || std::fabs(r - 270.0) <= 1.0;
    }
    set_whole("width", exchange ? height : width);
    set_whole("height", exchange ? width : height);
    if (auto fps = real(K::video, "FrameRate")) m["fps"] = finite_or_null(*fps);
    // Takes the full 64-bit range, unlike the other whole numbers, which stop at 32 bits.
    set_whole("frame_count", whole(K::video, "FrameCount", std::numeric_limits<std::uint64_t>::max()));
    auto duration = real(K::video, "Duration");
    // Some files state a duration for the container alone.
    if (!duration) duration = real(K::general, "Duration");
    if (duration) m["duration_s"] = finite_or_null(*duration / 1000.0);
    set_text("codec", f.get(K::video, "Format"));
    set_whole("bit_depth", whole(K::video, "BitDepth"));
    set_text("color_profile", f.get(K::video, "colour_primaries"));
  } else if (f.get(K::image, "Width")) {
    set_whole("width", whole(K::image, "Width"));
    set_whole("height", whole(K::image, "Height"));
    set_whole("bit_depth", whole(K::image, "BitDepth"));
    auto profile = f.get(K::image, "colour_primaries");
    set_text("color_profile", profile ? profile : f.get(K::image, "ColorSpace"));
  } else if (auto duration = real(K::audio, "Duration")) {
    // Here the duration must parse for the branch to be entered at all, unlike the width tests
    // above, so audio without a duration yields no metadata.
    m["duration_s"] = finite_or_null(*duration / 1000.0);
    set_text("codec", f.get(K::audio, "Format"));
    set_whole("sample_rate", whole(K::audio, "SamplingRate"));
    set_whole("channels", whole(K::audio, "Channels"));
    set_whole("bit_rate", whole(K::audio, "BitRate"));
    set_whole("bit_depth", whole(K::audio, "BitDepth"));
  }
  // An accepted file with no usable field is treated like one that was not recognised.
  if (m.empty()) return std::nullopt;
  return m;
}

MediaPropertyExtractor::MediaPropertyExtractor(std::shared_ptr<MediaInfoLibrary> media) : media_(std::move(media)) {}

std::vector<std::string> MediaPropertyExtractor::extensions() const { return media_extensions(); }

// Needs `media_` to be set and `lock_` to be held, since the handle is shared by all calls. If a
// library call throws, close is skipped; extract then marks the extractor as poisoned so that the
// handle is not used again.
MediaFields MediaPropertyExtractor::probe_with_mediainfo(std::span<const std::uint8_t> bytes) const {
  MediaFields out;
  auto& lib = *media_;
  void* h = lib.handle();
  const std::uint64_t size = bytes.size();
  lib.open_buffer_init(h, size, 0);
  std::size_t status = 0;
  std::uint64_t position = 0;
  // Fed in blocks, as MediaInfo's own file reader does: handed a whole
  // file at once, the library walks every byte of it (a 6 MB TIFF took
  // 0.3 s and still gave no width), while block by block it stops as soon
  // as it has what it needs. A jump it asks for starts a new round; 64
  // rounds at most, so a library that keeps asking for the same place
  // cannot hold the feed.
  int rounds = 1;
  while (position < size) {
    const auto block = static_cast<std::size_t>(std::min<std::uint64_t>(kMediaInfoBlock, size - position));
    const std::size_t got = lib.open_buffer_continue(h, bytes.data() + position, block);
    // Bits are collected over the blocks, as acceptance may be reported for an early block and not
    // repeated.
    status |= got;
    if (got & kMediaInfoFinished) break;
    const std::uint64_t next = lib.open_buffer_continue_goto_get(h);
    if (next == kMediaInfoNoJump) {
      position += block;
      continue;
    }
    // A jump to or past the end leaves nothing to feed, so the fields gathered so far are used.
    if (next >= size || rounds == kMediaInfoRounds) break;
    ++rounds;
    position = next;
    // The library has to be told the new offset before it gets bytes from there.
    lib.open_buffer_init(h, size, position);
  }
  lib.open_buffer_finalize(h);
  out.accepted = (status & kMediaInfoAccepted) != 0;
  if (out.accepted) {
    using K = MediaStreamKind;
    // The kinds are cast to int for the library, so the enum's values must equal its stream
    // numbers. A field that media_metadata_from_fields is to read from this source has to be
    // listed here.
    static const std::vector<std::pair<K, const char*>> wanted = {
        {K::general, "Duration"},   {K::video, "Width"},       {K::video, "Height"},     {K::video, "Rotation"},
        {K::video, "FrameRate"},    {K::video, "FrameCount"},  {K::video, "Duration"},   {K::video, "Format"},
        {K::video, "BitDepth"},     {K::video, "colour_primaries"}, {K::image, "Width"}, {K::image, "Height"},
        {K::image, "BitDepth"},     {K::image, "colour_primaries"}, {K::image, "ColorSpace"},
        {K::audio, "Duration"},     {K::audio, "Format"},      {K::audio, "SamplingRate"}, {K::audio, "Channels"},
        {K::audio, "BitRate"},      {K::audio, "BitDepth"}};
    // Stream 0, information kind text (1), search kind name (0).
    for (const auto& [kind, name] : wanted)
      if (const char* text = lib.get(h, static_cast<int>(kind), 0, name, 1, 0); text && *text)
        out.text[{kind, name}] = text;
  }
  // Comes after the texts were copied into strings, as the library's pointers are not to be relied
  // on once the file is closed.
  lib.close(h);
  return out;
}

// A file without readable properties is still a success, with empty metadata. Errors stand for
// exceptions and for a poisoned handle.
ExtractResult MediaPropertyExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t,
                                              std::optional<std::string_view> extension,
                                              std::optional<std::string_view>) const {
  const std::string ext = lower_ascii(extension.value_or(""));
  std::optional<nlohmann::json> metadata;
  // Only the probes get the shortened view; the EXIF readers below receive the full content.
  const auto fed = content.first(media_feed_length(content, ext));
  if (!media_) {
    // ffmpeg's probes share nothing, so they run side by side without the lock.
    try {
      metadata = media_metadata_from_fields(probe_media_with_ffmpeg(fed));
    } catch (...) {
      return std::unexpected(ExtractError::panicked());
    }
  } else {
    std::unique_lock guard(lock_);
    // After one exception the handle's state is unknown, so later calls fail with the stored
    // reason instead of touching it.
    if (poisoned_) return std::unexpected(ExtractError::failed("lock poisoned: " + *poisoned_));
    try {
      metadata = media_metadata_from_fields(probe_with_mediainfo(fed));
    } catch (const std::exception& e) {
      poisoned_ = std::string("a call failed while it held the media handle: ") + e.what();
      return std::unexpected(ExtractError::panicked());
    } catch (...) {
      poisoned_ = "a call failed while it held the media handle";
      return std::unexpected(ExtractError::panicked());
    }
  }
  if (ext == "jpg" || ext == "jpeg" || ext == "tif" || ext == "tiff") {
    auto exif = camera_exif_metadata(content);
    // EXIF wins where both sources have the same key; if the probe found nothing, EXIF stands
    // alone.
    if (metadata && exif) {
      for (auto& [key, value] : exif->items()) (*metadata)[key] = value;
    } else if (exif) {
      metadata = std::move(exif);
    }
    if (metadata) {
      // A missing tag counts as 1, upright. The key is added to existing metadata and does not
      // create any by itself.
      const int orientation = exif_orientation(content).value_or(1);
      (*metadata)["orientation"] = orientation;
      // Orientations 5 to 8 turn the picture by a quarter, so 6000 by 4000 with orientation 6
      // becomes 4000 by 6000.
      if (orientation >= 5 && orientation <= 8) {
        auto& m = *metadata;
        std::optional<nlohmann::json> w, h;
        // Both keys are removed before either is written back, so a lone width ends up as the
        // height and leaves no stale width behind.
        if (m.contains("width")) w = m["width"], m.erase("width");
        if (m.contains("height")) h = m["height"], m.erase("height");
        if (h) m["width"] = *h;
        if (w) m["height"] = *w;
      }
    }
  }
  return ExtractOutput{std::nullopt, std::move(metadata)};
}

}  // namespace tw2::file_metadata
