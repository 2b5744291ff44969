/*
 * Finds which file system holds a path and how much space it has left. The description comes from
 * the kernel's mount table: the path is resolved, each line is parsed, and the longest mount point
 * that contains the path wins. When the table cannot be read or has no match, statfs and a climb
 * through the parent directories answer instead. The space query is independent of all this and
 * uses statvfs alone.
 */
#include "vossel/io/instance_clone_volume.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "walk_sys.hpp"

namespace vossel::io {
namespace {

// The next space-separated field of `line` from `pos`; empty at the end.
std::string_view next_field(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  // A run of spaces counts as one separator, so an empty result can only mean the end of the line.
  const std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  return line.substr(start, pos - start);
}

// The whole text must be a number: "8" passes, while "8x", "-1" and 4294967296 are refused. On a
// refusal `out` may already have been written, as "8x" stores 8 first.
bool parse_u32(std::string_view text, std::uint32_t& out) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Resolves the kernel's "\ooo" escapes (space, tab, newline, backslash).
std::optional<std::string> unescape_mount_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // An escape takes four characters, the backslash and three digits; a shorter rest is
    // malformed.
    if (text.size() - i < 4) return std::nullopt;
    int value = 0;
    // For "\040" the value runs 0, 4, 32, which is a space.
    for (std::size_t k = 1; k <= 3; ++k) {
      const char c = text[i + k];
      if (c < '0' || c > '7') return std::nullopt;
      value = value * 8 + (c - '0');
    }
    // Three octal digits reach 511 ("\777"), more than a byte holds.
    if (value > 0xff) return std::nullopt;
    out.push_back(static_cast<char>(value));
    // Skips the three digits; the loop's own step passes the backslash.
    i += 3;
  }
  return out;
}

bool contains_path(std::string_view mount_point, std::string_view path) {
  // The root needs its own case: in "/data" the character after the "/" prefix is 'd', so the
  // boundary test below would refuse it.
  if (mount_point == "/") return !path.empty() && path.front() == '/';
  if (path.size() < mount_point.size() || path.substr(0, mount_point.size()) != mount_point) return false;
  // The prefix must end at a component boundary: "/data" contains "/data" and "/data/x" but not
  // "/database".
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

std::string clipped(std::string text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

std::optional<std::string> read_small_file(const char* path) {
  walk_sys::Fd fd(walk_sys::openat_retrying(AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buffer[16384];
  // Reads until end of file instead of asking for the size, since files under /proc report a size
  // of 0. A failure midway drops what was read, so the caller never parses a partial table.
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> canonical_path(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Without a mount table: the topmost directory on the path's device.
std::string mount_point_by_parents(std::string canonical, dev_t device) {
  // Needs an absolute path, which realpath gives. If /mnt/a is on the device and /mnt is not,
  // "/mnt/a/b" climbs to "/mnt/a" and stops there. A parent that cannot be examined ends the climb
  // as well.
  while (canonical.size() > 1) {
    const std::size_t slash = canonical.rfind('/');
    std::string parent = slash == 0 ? std::string("/") : canonical.substr(0, slash);
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0 || st.st_dev != device) break;
    canonical = std::move(parent);
  }
  return canonical;
}

std::string hex_type_name(long magic) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(magic));
  return text;
}

}  // namespace

// Takes the line apart strictly in order, and a missing or malformed field rejects the whole line.
// "25 1 8:2 / /data rw shared:1 - ext4 /dev/sda2 rw" gives major 8, minor 2, mount point "/data"
// and type "ext4"; what follows the type is not read.
std::optional<MountInfoEntry> parse_mountinfo_line(std::string_view line) {
  std::size_t pos = 0;
  if (next_field(line, pos).empty()) return std::nullopt;  // mount id
  if (next_field(line, pos).empty()) return std::nullopt;  // parent id
  const std::string_view numbers = next_field(line, pos);
  const std::size_t colon = numbers.find(':');
  MountInfoEntry entry;
  if (colon == std::string_view::npos || !parse_u32(numbers.substr(0, colon), entry.major) ||
      !parse_u32(numbers.substr(colon + 1), entry.minor)) {
    return std::nullopt;
  }
  if (next_field(line, pos).empty()) return std::nullopt;  // root within the file system
  // Unescaped only after the split: a space inside a mount point is written as "\040" and would
  // otherwise end the field early.
  auto mount_point = unescape_mount_field(next_field(line, pos));
  if (!mount_point || mount_point->empty()) return std::nullopt;
  entry.mount_point = std::move(*mount_point);
  // Mount options, then optional fields up to the lone "-".
  for (;;) {
    const std::string_view field = next_field(line, pos);
    // The number of optional fields varies, so the "-" is the only marker for the type. A line
    // that ends before it is refused.
    if (field.empty()) return std::nullopt;
    if (field == "-") break;
  }
  auto type_name = unescape_mount_field(next_field(line, pos));
  if (!type_name || type_name->empty()) return std::nullopt;
  entry.type_name = std::move(*type_name);
  return entry;
}

std::optional<VolumeDescription> find_volume_in_mountinfo(std::string_view table, std::uint64_t device,
                                                          std::string_view canonical_path) {
  // A mount with the path's own device number is preferred. The other candidate serves file
  // systems such as btrfs, where stat can report a device number that the table does not list.
  std::optional<MountInfoEntry> best_on_device;
  std::optional<MountInfoEntry> best_any;
  auto better = [](const std::optional<MountInfoEntry>& held, const MountInfoEntry& candidate) {
    // Both mount points contain the path, so equal length means the same directory. The later line
    // then wins, as a later mount covers an earlier one.
    return !held || candidate.mount_point.size() >= held->mount_point.size();
  };
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    auto entry = parse_mountinfo_line(table.substr(start, end - start));
    start = end + 1;
    // One line that does not parse is skipped and does not spoil the lookup.
    if (!entry || !contains_path(entry->mount_point, canonical_path)) continue;
    const bool on_device = makedev(entry->major, entry->minor) == device;
    if (on_device && better(best_on_device, *entry)) best_on_device = *entry;
    if (better(best_any, *entry)) best_any = *entry;
  }
  const auto& chosen = best_on_device ? best_on_device : best_any;
  if (!chosen) return std::nullopt;
  // Reports the device the caller passed, even when the entry was chosen without a device match.
  return VolumeDescription{clipped(chosen->type_name, kVolumeTypeNameMax),
                           clipped(chosen->mount_point, kVolumeMountPointMax), device};
}

WalkResult<VolumeDescription> read_volume_description(const std::string& path) {
  // Checked first, because c_str() would end at the NUL and the calls below would examine a
  // different path.
  if (walk_sys::has_nul(path)) return std::unexpected(walk_sys::nul_in_path());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(walk_sys::last_error().with_path(path));
  auto canonical = canonical_path(path);
  if (!canonical) return std::unexpected(walk_sys::last_error().with_path(path));
  if (auto table = read_small_file("/proc/self/mountinfo")) {
    if (auto found = find_volume_in_mountinfo(*table, st.st_dev, *canonical)) return *found;
  }
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return std::unexpected(walk_sys::last_error().with_path(path));
  return VolumeDescription{clipped(hex_type_name(static_cast<long>(fs.f_type)), kVolumeTypeNameMax),
                           clipped(mount_point_by_parents(*canonical, st.st_dev), kVolumeMountPointMax),
                           static_cast<std::uint64_t>(st.st_dev)};
}

// Saturates instead of wrapping. With 4096-byte blocks the limit is 4503599627370495 blocks; one
// more returns the maximum. The zero test guards the division, and a block size of 0 yields 0.
std::uint64_t free_space_bytes(std::uint64_t available_blocks, std::uint64_t block_size) {
  if (block_size != 0 && available_blocks > std::numeric_limits<std::uint64_t>::max() / block_size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return available_blocks * block_size;
}

WalkResult<VolumeSpace> read_volume_space(const std::string& path) {
  if (walk_sys::has_nul(path)) return std::unexpected(walk_sys::nul_in_path());
  struct statvfs fs;
  for (;;) {
    if (::statvfs(path.c_str(), &fs) == 0) break;
    if (errno == EINTR) continue;
    return std::unexpected(walk_sys::last_error().with_path(path));
  }
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize rather than
  // f_bsize: 1000 blocks of 4096 bytes are 4096000 bytes.
  return VolumeSpace{free_space_bytes(fs.f_bavail, fs.f_frsize), static_cast<std::uint64_t>(fs.f_frsize)};
}

}  // namespace vossel::io
