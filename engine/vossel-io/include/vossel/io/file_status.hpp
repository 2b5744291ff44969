#pragma once
// Status records of paths and open files.

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace vossel::io {

struct FileTime {
  std::int64_t seconds = 0;      // since the epoch
  std::uint32_t nanoseconds = 0;  // 0..999,999,999
  bool operator==(const FileTime&) const = default;
};

enum class FileKind : std::uint8_t { File = 0, Directory = 1, Other = 2 };

// The engine's compact status of one path.
struct FileStatus {
  std::uint16_t mode = 0;  // type and permission bits
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  std::optional<FileTime> modified;  // nullopt when the platform time is not a valid time
};

// The platform's full status record, as stat/fstat return it.
struct FileMetadata {
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::optional<FileTime> accessed;
  std::optional<FileTime> modified;
  std::optional<FileTime> changed;

  bool is_dir() const { return S_ISDIR(mode); }
  bool is_file() const { return S_ISREG(mode); }
  bool is_symlink() const { return S_ISLNK(mode); }
};

enum class PathIdentity : std::uint8_t { Different = 0, Same = 1, SourceMissing = 2 };

// A platform time; a negative time with nanoseconds in -999,999,999..-1 is
// normalised to one second less; nullopt when still out of range.
std::optional<FileTime> file_time_from(std::int64_t seconds, std::int64_t nanoseconds);

FileKind file_kind_from_mode(std::uint32_t mode);
FileStatus file_status_from(const struct stat& st);
FileMetadata file_metadata_from(const struct stat& st);
// The status part of a full record.
FileStatus file_status_from_metadata(const FileMetadata& metadata);

}  // namespace vossel::io
