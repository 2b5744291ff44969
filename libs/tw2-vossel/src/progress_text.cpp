/*
 * Turns one engine event into a line of progress text and, where a total is known, a percentage.
 * The event's kind selects the payload type and the wording, while shared helpers format counts,
 * sizes and percentages. Each reading depends on its event alone; dropping repeats and falling
 * percentages is left to the callback that consumes it.
 */
#include "tw2/vossel/progress_text.hpp"

#include <charconv>
#include <limits>

#include "tw2/vossel/progress_events.hpp"
#include "vossel/storage/engine_events.hpp"

namespace tw2::vossel {

// Units step by 1024: 1023 gives "1023 B" and 1536 gives "1.5 KB". The unit is chosen before
// rounding, so 1048575 bytes read "1024.0 KB".
std::string format_byte_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  if (bytes < kKb) return std::to_string(bytes) + " B";
  double divisor = static_cast<double>(kGb);
  const char* unit = "GB";
  if (bytes < kMb) {
    divisor = static_cast<double>(kKb);
    unit = "KB";
  } else if (bytes < kGb) {
    divisor = static_cast<double>(kMb);
    unit = "MB";
  }
  return one_decimal_text(static_cast<double>(bytes) / divisor) + " " + unit;
}

std::string one_decimal_text(double value) {
  char buffer[400];  // room for the largest double written in full
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  return std::string(buffer, written.ptr);
}

// Adding half the total before dividing rounds to the nearest percent: 2 of 3 gives (200 + 1) / 3
// = 67. A total of zero has no percentage.
std::optional<std::uint8_t> progress_percentage(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t half = total / 2;
  std::uint64_t scaled = kMax;
  // The product is formed only when done * 100 + half fits in 64 bits, so it cannot wrap around to
  // a small number.
  if (done <= (kMax - half) / 100) scaled = done * 100 + half;
  const std::uint64_t value = scaled / total;
  // Counts can pass their total: 5 of 4 gives 502 / 4 = 125, which is capped at 100 and so fits
  // the byte.
  return static_cast<std::uint8_t>(value > 100 ? 100 : value);
}

namespace {

std::string progress_counts_text(const char* before, std::uint64_t done, std::uint64_t total, const char* after) {
  return std::string(before) + std::to_string(done) + " of " + std::to_string(total) + after;
}

std::string with_size_suffix(std::string text, std::uint64_t bytes_done, std::uint64_t bytes_total) {
  // Without a byte total the text stays as it is, which avoids a meaningless "of 0 B".
  if (bytes_total == 0) return text;
  return text + " \u00b7 " + format_byte_size(bytes_done) + " of " + format_byte_size(bytes_total);
}

}  // namespace

// An unknown kind or a null payload leaves both fields empty, and the callback then sends nothing
// for that event.
ProgressReading read_progress_event(const ::vossel::client::VosselEvent& event) {
  ProgressReading out;
  switch (event.kind) {
    case kFragmentTransferProgressKind:
    case kRestoreProgressKind: {
      const auto* p = event.payload_as<FragmentProgressEvent>();
      if (p == nullptr) break;
      const char* verb = event.kind == kRestoreProgressKind ? "Restoring " : "Transferring ";
      out.text = progress_counts_text(verb, p->done, p->total, " fragments");
      out.percentage = progress_percentage(p->done, p->total);
      break;
    }
    case kFragmentUploadProgressKind: {
      const auto* p = event.payload_as<FragmentUploadProgressEvent>();
      if (p == nullptr) break;
      out.text = with_size_suffix(progress_counts_text("Uploading ", p->fragments_done, p->fragments_total, " fragments"),
                                  p->bytes_done, p->bytes_total);
      out.percentage = progress_percentage(p->fragments_done, p->fragments_total);
      break;
    }
    case kRevertProgressKind: {
      const auto* p = event.payload_as<ResetCounts>();
      if (p == nullptr) break;
      // The total is not part of this text, so no percentage is given.
      out.text = "Reverting " + std::to_string(p->files_reset + p->files_deleted) + " files";
      break;
    }
    case kStageProgressKind: {
      const auto* p = event.payload_as<StageTallyEvent>();
      if (p == nullptr) break;
      out.text = "Staging " + std::to_string(p->counts[8]) + " items";
      break;
    }
    case kUnstageProgressKind: {
      const auto* p = event.payload_as<UnstageCountersEvent>();
      if (p == nullptr) break;
      out.text = "Unstaging " + std::to_string(p->counts[4]) + " items";
      break;
    }
    case kDownloadProgressKind: {
      // Files queued grow while the walk runs; its end makes the total final.
      const auto* p = event.payload_as<CloneProgressCounters>();
      if (p == nullptr) break;
      // With fewer than two files queued a file count says little, so the text falls back to
      // bytes, or to a plain word before the first byte is written.
      if (p->files_queued >= 2) {
        out.text = with_size_suffix(progress_counts_text("Downloading ", p->files_done, p->files_queued, " files"),
                                    p->bytes_written, p->bytes_queued);
        // A percentage taken while the queue grows could reach 100 at 2 of 2 files; as the
        // callback only lets percentages rise, later true values would then be dropped.
        if (p->done != 0) out.percentage = progress_percentage(p->files_done, p->files_queued);
      } else if (p->bytes_written != 0) {
        out.text = "Cloning " + format_byte_size(p->bytes_written) + " of " + format_byte_size(p->bytes_queued);
      } else {
        out.text = "Cloning…";
      }
      break;
    }
    case kCommitProcessProgressKind: {
      const auto* p = event.payload_as<CommitProgressEvent>();
      if (p == nullptr || p->files == 0) break;
      out.text = with_size_suffix(progress_counts_text("Processing ", p->finished_files, p->files, " files"),
                                  p->written_bytes, p->queued_bytes);
      // Held back until the flag is set, for the same reason as the download percentage.
      if (p->finished) out.percentage = progress_percentage(p->finished_files, p->files);
      break;
    }
    case kRealizeProgressKind: {
      const auto* p = event.payload_as<RealizeProgressEvent>();
      if (p == nullptr) break;
      // Files and deletions count as one job: 3 of 10 files and 2 of 5 deletions read "5 of 15",
      // or 33 percent.
      const std::uint64_t done = p->files_realized + p->deletions_realized;
      const std::uint64_t total = p->files_total + p->deletions_total;
      // With both totals at zero there is nothing to count yet, so "0 of 0" is never shown.
      if (p->files_total == 0 && p->deletions_total == 0) {
        out.text = "Preparing sync";
        break;
      }
      out.text = progress_counts_text("Updating files ", done, total, "");
      if (p->producer_finished) out.percentage = progress_percentage(done, total);
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace tw2::vossel
