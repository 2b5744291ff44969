#pragma once
// Volume descriptions for the clone probe: which file system a path lives on,
// where that file system is mounted, and how much room it has.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/io/walk_error.hpp"

namespace vossel::io {

inline constexpr std::size_t kVolumeTypeNameMax = 16;
inline constexpr std::size_t kVolumeMountPointMax = 1024;

struct VolumeDescription {
  std::string type_name;    // e.g. "ext4"; at most 16 characters
  std::string mount_point;  // at most 1024 characters
  std::uint64_t device = 0;  // the path's st_dev
  bool operator==(const VolumeDescription&) const = default;
};

// Describes the volume of the existing path `path`: its device from stat,
// type name and mount point from the mount table (/proc/self/mountinfo),
// else from statfs and the topmost parent on the same device.
WalkResult<VolumeDescription> read_volume_description(const std::string& path);

// One line of /proc/self/mountinfo, decoded; nullopt when the line is not
// well formed. Escapes "\ooo" in the mount point are resolved.
struct MountInfoEntry {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string mount_point;
  std::string type_name;
};
std::optional<MountInfoEntry> parse_mountinfo_line(std::string_view line);

// The mount of `canonical_path` in the mountinfo text `table`: the longest
// mount point that contains the path, preferring mounts of `device` (its
// major and minor number); the later of equal ones. nullopt when none contains it.
std::optional<VolumeDescription> find_volume_in_mountinfo(std::string_view table, std::uint64_t device,
                                                          std::string_view canonical_path);

// The free space of a volume with `available_blocks` blocks of `block_size`
// bytes, saturating at the largest 64-bit value.
std::uint64_t free_space_bytes(std::uint64_t available_blocks, std::uint64_t block_size);

// Room on the volume of `path` for an unprivileged writer, and its
// fundamental block size.
struct VolumeSpace {
  std::uint64_t free_bytes = 0;
  std::uint64_t block_size = 0;
};
WalkResult<VolumeSpace> read_volume_space(const std::string& path);

}  // namespace vossel::io
