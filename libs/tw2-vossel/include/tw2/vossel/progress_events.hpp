#pragma once
// Payloads of the engine's progress events that the back end turns into
// progress texts. Kind 180 uses the engine's own `RealizeProgressEvent`; the
// other kinds are read as these records (plain counts, in event order).

#include <cstdint>

namespace tw2::vossel {

inline constexpr std::uint32_t kFragmentTransferProgressKind = 37;
inline constexpr std::uint32_t kFragmentUploadProgressKind = 69;
inline constexpr std::uint32_t kRevertProgressKind = 99;
inline constexpr std::uint32_t kStageProgressKind = 104;
inline constexpr std::uint32_t kUnstageProgressKind = 109;
inline constexpr std::uint32_t kDownloadProgressKind = 135;
inline constexpr std::uint32_t kCommitProcessProgressKind = 159;
inline constexpr std::uint32_t kRestoreProgressKind = 172;
inline constexpr std::uint32_t kRealizeProgressKind = 180;

// Kinds 37 and 172: fragments moved or restored so far.
struct FragmentProgressEvent {
  std::uint64_t fragments_done = 0;
  std::uint64_t fragments_total = 0;
};

// Kind 69: fragments and bytes uploaded so far.
struct FragmentUploadProgressEvent {
  std::uint64_t fragments_done = 0;
  std::uint64_t fragments_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};

// Kind 99: the two file counts of a revert; the text shows their sum.
struct RevertProgressEvent {
  std::uint64_t files_first = 0;
  std::uint64_t files_second = 0;
};

// Kinds 104 and 109: items staged or unstaged so far.
struct ItemCountProgressEvent {
  std::uint64_t item_count = 0;
};

// Kinds 135 and 159: files and bytes handled so far. `percentage_known` says
// whether the totals are final enough to show a percentage.
struct FileTransferProgressEvent {
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint8_t percentage_known = 0;
};

}  // namespace tw2::vossel
