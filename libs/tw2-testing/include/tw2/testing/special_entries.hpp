#pragma once
// Entries a working copy can hold that are neither files nor folders: what a
// tool leaves behind (a named pipe, a bound socket) or a device node.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace tw2::testing {

enum class SpecialEntry { Pipe, Socket, Device };

inline constexpr SpecialEntry kSpecialEntries[] = {SpecialEntry::Pipe, SpecialEntry::Socket, SpecialEntry::Device};

inline std::string_view special_entry_name(SpecialEntry kind) {
  switch (kind) {
    case SpecialEntry::Pipe:
      return "named pipe";
    case SpecialEntry::Socket:
      return "socket";
    case SpecialEntry::Device:
      return "character device";
  }
  return "";
}

// Puts an entry of `kind` at `path`, which must not exist: a pipe nobody
// writes, a socket nobody listens on, or a device reading like /dev/null
// (made here, so the caller runs as root). Fails the test (fatally) when the
// system refuses; callers check HasFatalFailure.
inline void make_special_entry(const std::filesystem::path& path, SpecialEntry kind) {
  switch (kind) {
    case SpecialEntry::Pipe:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path << ": " << std::strerror(errno);
      return;
    case SpecialEntry::Socket: {
      // A socket's address holds at most 107 bytes, which a test's temporary
      // folder may pass: it is bound through a descriptor of its folder.
      const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(folder, 0) << path << ": " << std::strerror(errno);
      const std::string short_path =
          "/proc/self/fd/" + std::to_string(folder) + "/" + path.filename().string();
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (short_path.size() >= sizeof address.sun_path) ::close(folder);
      ASSERT_LT(short_path.size(), sizeof address.sun_path) << path;
      std::memcpy(address.sun_path, short_path.c_str(), short_path.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int made = errno;
      if (fd < 0) ::close(folder);
      ASSERT_GE(fd, 0) << std::strerror(made);
      const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      const int error = errno;
      ::close(fd);
      ::close(folder);
      ASSERT_EQ(bound, 0) << path << ": " << std::strerror(error);
      return;
    }
    case SpecialEntry::Device:
      ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << path << ": " << std::strerror(errno);
      return;
  }
}

}  // namespace tw2::testing
