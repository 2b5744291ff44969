/*
 * Converts stat results and stored metadata into the engine's own status types, with a single rule
 * for kinds and a single rule for times behind the converters.
 */
#include "vossel/io/file_status.hpp"

namespace vossel::io {

// Borrows a second to make a negative nanosecond part positive: (0, -1) becomes (-1, 999'999'999).
// This applies only to seconds of zero or below, so (5, -1) gives nullopt, as does a part of
// 1'000'000'000.
std::optional<FileTime> file_time_from(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds <= 0 && nanoseconds >= -999'999'999 && nanoseconds <= -1) {
    seconds -= 1;
    nanoseconds += 1'000'000'000;
  }
  if (nanoseconds < 0 || nanoseconds > 999'999'999) return std::nullopt;
  return FileTime{seconds, static_cast<std::uint32_t>(nanoseconds)};
}

// Only the type bits count. A symbolic link is Other here, so a caller that must tell links apart
// has to look at the mode.
FileKind file_kind_from_mode(std::uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return FileKind::File;
    case S_IFDIR:
      return FileKind::Directory;
    default:
      return FileKind::Other;
  }
}

FileStatus file_status_from(const struct stat& st) {
  FileStatus s;
  s.mode = static_cast<std::uint16_t>(st.st_mode);
  s.kind = file_kind_from_mode(st.st_mode);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.modified = file_time_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return s;
}

FileStatus file_status_from_metadata(const FileMetadata& metadata) {
  FileStatus s;
  s.mode = static_cast<std::uint16_t>(metadata.mode);
  s.kind = file_kind_from_mode(metadata.mode);
  s.size = metadata.size;
  s.modified = metadata.modified;
  return s;
}

FileMetadata file_metadata_from(const struct stat& st) {
  FileMetadata m;
  m.mode = st.st_mode;
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.device = st.st_dev;
  m.inode = st.st_ino;
  m.links = st.st_nlink;
  m.uid = st.st_uid;
  m.gid = st.st_gid;
  m.accessed = file_time_from(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  m.modified = file_time_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  m.changed = file_time_from(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  return m;
}

}  // namespace vossel::io
