/*
 * Checks the arithmetic of free space, the decoding of one mountinfo line, and the choice of the
 * mount that describes a path in a whole table. These parts take plain values and strings, so
 * fixed inputs give the same answer on any machine. Two tests go through the real file system with
 * a temporary directory and also require a missing path to come back as NotFound.
 */
#include "vossel/io/instance_clone_volume.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <limits>

#include "walk_test_support.hpp"

namespace vossel::io::test {
namespace {

TEST(VolumeSpace, FreeBytesAreBlocksTimesBlockSizeSaturating) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The product must stop at the largest value instead of wrapping. In the fourth case kMax / 4096
  // + 1 is 2^52, and 2^52 blocks of 2^12 bytes are 2^64, which would wrap to exactly 0 and read as
  // a full volume.
  struct Case {
    std::uint64_t blocks, block_size, bytes;
  } cases[] = {{10, 4096, 40960}, {0, 4096, 0}, {kMax, 2, kMax}, {kMax / 4096 + 1, 4096, kMax}, {7, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(free_space_bytes(c.blocks, c.block_size), c.bytes);
}

TEST(VolumeSpace, ReadsTheVolumeOfAPath) {
  TempDir dir;
  auto space = read_volume_space(dir.path().native());
  ASSERT_TRUE(space.has_value()) << space.error().display();
  EXPECT_GE(space->block_size, 1u);
  auto missing = read_volume_space((dir / "missing").native());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, WalkErrorKind::NotFound);
}

TEST(MountInfo, WellFormedLinesAreDecoded) {
  // The fields between the options and the lone "-" vary in number: none, one or two here, so the
  // type has to be found from the "-" and not at a fixed position. An escape is a backslash and
  // three octal digits: \040 is 32, a space, and \134 is 92, the backslash itself.
  struct Case {
    std::string line;
    std::uint32_t major, minor;
    std::string mount_point, type_name;
  } cases[] = {
      {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue", 98, 0, "/mnt2", "ext3"},
      {"22 1 0:21 / /dev/shm rw,relatime - tmpfs tmpfs rw", 0, 21, "/dev/shm", "tmpfs"},
      {"40 22 8:1 / /mnt/my\\040disk rw shared:3 master:4 - fuse.sshfs host:/ rw", 8, 1, "/mnt/my disk", "fuse.sshfs"},
      {"41 22 8:1 / /a\\134b rw - btrfs /dev/sda1 rw", 8, 1, "/a\\b", "btrfs"},
  };
  for (const auto& c : cases) {
    auto entry = parse_mountinfo_line(c.line);
    ASSERT_TRUE(entry.has_value()) << c.line;
    EXPECT_EQ(entry->major, c.major);
    EXPECT_EQ(entry->minor, c.minor);
    EXPECT_EQ(entry->mount_point, c.mount_point);
    EXPECT_EQ(entry->type_name, c.type_name);
  }
}

TEST(MountInfo, DamagedLinesAreRefused) {
  for (const std::string line : {
           "",
           "36",
           "36 35 98:0 /mnt1",
           "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 ext3 /dev/root rw",  // no "-"
           "36 35 98:0 /mnt1 /mnt2 rw -",                                   // no type
           "36 35 98 / /mnt2 rw - ext4 /dev/x rw",                          // no minor
           "36 35 x:0 / /mnt2 rw - ext4 /dev/x rw",
           "36 35 1:99999999999 / /mnt2 rw - ext4 /dev/x rw",
           "36 35 1:2 / /mnt\\04 rw - ext4 /dev/x rw",   // escape cut short
           "36 35 1:2 / /mnt\\0 rw - ext4 /dev/x rw",
           "36 35 1:2 / /mnt\\9xx rw - ext4 /dev/x rw",  // not octal
           "36 35 1:2 / /mnt\\777 rw - ext4 /dev/x rw",  // above one byte
           "36 35 1:2 / /mnt\\",
       }) {
    EXPECT_FALSE(parse_mountinfo_line(line).has_value()) << line;
  }
}

TEST(MountInfo, LongestContainingMountOfTheDeviceWins) {
  // The garbage line must not end the search, and the last line counts although no newline closes
  // it: the first case expects its xfs2.
  const std::string table =
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 0:30 / /data rw - xfs /dev/sdb rw\n"
      "3 1 0:31 / /data/inner rw - btrfs /dev/sdc rw\n"
      "4 1 0:32 / /dat rw - tmpfs tmpfs rw\n"
      "garbage line\n"
      "5 1 0:30 / /data rw - xfs2 /dev/sdb rw";
  // The result carries the device that was asked for, not the one in the matching line: 9:9 is in
  // no line, yet it comes back with the /data mount. For 8:1 the shorter "/" beats "/data", since
  // only "/" is on that device.
  struct Case {
    std::uint64_t device;
    std::string path;
    std::optional<VolumeDescription> expected;
  } cases[] = {
      {makedev(0, 30), "/data/x/y", VolumeDescription{"xfs2", "/data", makedev(0, 30)}},  // later of equals
      {makedev(0, 31), "/data/inner", VolumeDescription{"btrfs", "/data/inner", makedev(0, 31)}},
      {makedev(8, 1), "/data/x", VolumeDescription{"ext4", "/", makedev(8, 1)}},          // device preferred
      {makedev(9, 9), "/data/x", VolumeDescription{"xfs2", "/data", makedev(9, 9)}},      // else the longest
      {makedev(0, 32), "/datum", VolumeDescription{"ext4", "/", makedev(0, 32)}},         // "/dat" is no prefix
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_volume_in_mountinfo(table, c.device, c.path), c.expected) << c.path;
  }
  EXPECT_FALSE(find_volume_in_mountinfo("garbage\n", 1, "/x").has_value());
  EXPECT_FALSE(find_volume_in_mountinfo("", 1, "/x").has_value());
}

TEST(MountInfo, NamesAreClippedToTheirLimits) {
  const std::string long_type(40, 't');
  const std::string long_mount = "/" + std::string(2000, 'm');
  const std::string table = "1 0 8:1 / " + long_mount + " rw - " + long_type + " src rw\n";
  // The path lies below the full 2001-byte mount point, so matching has to happen before clipping:
  // a clipped name would end inside the component and contain nothing.
  auto found = find_volume_in_mountinfo(table, makedev(8, 1), long_mount + "/x");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->type_name.size(), kVolumeTypeNameMax);
  EXPECT_EQ(found->mount_point.size(), kVolumeMountPointMax);
}

TEST(VolumeDescription, DescribesRealPaths) {
  TempDir dir;
  auto volume = read_volume_description(dir.path().native());
  ASSERT_TRUE(volume.has_value()) << volume.error().display();
  struct stat st {};
  ::stat(dir.path().c_str(), &st);
  EXPECT_EQ(volume->device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_FALSE(volume->type_name.empty());
  // The temporary directory may be reached through a link, while a mount point is a resolved path,
  // so the canonical form is compared.
  const std::string canonical = fs::canonical(dir.path()).native();
  EXPECT_TRUE(volume->mount_point == "/" || canonical.starts_with(volume->mount_point)) << volume->mount_point;

  if (fs::is_directory("/dev/shm")) {
    auto shm = read_volume_description("/dev/shm");
    ASSERT_TRUE(shm.has_value());
    EXPECT_EQ(shm->type_name, "tmpfs");
    EXPECT_EQ(shm->mount_point, "/dev/shm");
  }

  auto missing = read_volume_description((dir / "missing").native());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, WalkErrorKind::NotFound);
  EXPECT_TRUE(missing.error().display().starts_with((dir / "missing").native() + ": "));
}

}  // namespace
}  // namespace vossel::io::test
