#pragma once
// In-memory input for ffmpeg's demuxers: the read and seek callbacks of a
// custom AVIOContext over a span that cannot run past its end, and the
// process-wide settings every reader of outside files through ffmpeg needs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace tw2::file_metadata::detail {

struct AvMemoryInput {
  std::span<const std::uint8_t> bytes;
  std::int64_t at = 0;
};

// ffmpeg's demuxers size some buffers from what a file declares (a sample
// table, a packet) before they find the data missing; one damaged file could
// take 512 MiB at once. No picture, sound or video the previews read needs
// a single ffmpeg buffer above this, so larger requests fail as the library's
// own out-of-memory errors. Quiet logs: the readers report their own errors.
inline constexpr std::size_t kLargestFfmpegAllocation = std::size_t{256} << 20;

inline void prepare_ffmpeg_for_outside_files() {
  static const bool prepared = [] {
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kLargestFfmpegAllocation);
    return true;
  }();
  (void)prepared;
}

// Playlist and concatenation demuxers (hls, concat) open the files and URLs
// a file names, and pass the context's protocol list on to what they open.
// A list naming no protocol keeps a reader of one file from reading or
// fetching any other. False when out of memory.
inline bool refuse_nested_inputs(AVFormatContext* context) {
  av_freep(&context->protocol_whitelist);
  context->protocol_whitelist = av_strdup("none");
  return context->protocol_whitelist != nullptr;
}

inline int av_memory_read(void* opaque, std::uint8_t* buf, int size) {
  auto* m = static_cast<AvMemoryInput*>(opaque);
  const std::int64_t left = static_cast<std::int64_t>(m->bytes.size()) - m->at;
  if (left <= 0) return AVERROR_EOF;
  const int n = static_cast<int>(std::min<std::int64_t>(size, left));
  std::memcpy(buf, m->bytes.data() + m->at, static_cast<std::size_t>(n));
  m->at += n;
  return n;
}

inline std::int64_t av_memory_seek(void* opaque, std::int64_t offset, int whence) {
  auto* m = static_cast<AvMemoryInput*>(opaque);
  const auto size = static_cast<std::int64_t>(m->bytes.size());
  if (whence & AVSEEK_SIZE) return size;
  const std::int64_t to = (whence & 3) == SEEK_CUR ? m->at + offset : (whence & 3) == SEEK_END ? size + offset : offset;
  if (to < 0 || to > size) return -1;
  m->at = to;
  return to;
}

}  // namespace tw2::file_metadata::detail
