#include "vossel/store_lock/store_epoch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>

#include "vossel/base/byte_codec.hpp"
#include "vossel/base/open_retrying.hpp"

namespace vossel::store_lock {

namespace {

std::uint64_t random_id() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

io::IoResult<void> write_new_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  const int fd = base::open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return std::unexpected(io::IoError::from_errno(errno));
  io::IoResult<void> result;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected(io::IoError::from_errno(errno));
      break;
    }
    if (n == 0) {
      result = std::unexpected(io::IoError::fixed(io::IoErrorKind::WriteZero, "file refused further writes"));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // No flush to stable storage: only running processes compare epochs, they
  // all see this write at once through the page cache, and a power loss that
  // drops it also ends every process that saw it; nothing on disk keeps an
  // epoch value, so a value repeated after such a loss is trusted by no one.
  ::close(fd);
  if (!result) ::unlink(path.c_str());
  return result;
}

}  // namespace

EpochView decode_store_epoch(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kStoreEpochSize) return EpochView{EpochState::Invalid, {}};
  base::ByteReader r(bytes);
  const std::uint64_t id = r.u64();
  const std::uint64_t counter = r.u64();
  return EpochView::valid(StoreEpoch{id, counter});
}

std::array<std::uint8_t, kStoreEpochSize> encode_store_epoch(StoreEpoch epoch) {
  std::array<std::uint8_t, kStoreEpochSize> out{};
  base::FixedByteWriter w(out);
  w.u64(epoch.id);
  w.u64(epoch.counter);
  return out;
}

StoreEpoch next_store_epoch(const EpochView& current) {
  if (current.state == EpochState::Valid) return StoreEpoch{current.epoch.id, current.epoch.counter + 1};
  return StoreEpoch{random_id(), 1};
}

EpochView read_store_epoch_file(const std::filesystem::path& path) {
  const int fd = base::open_retrying(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return EpochView{errno == ENOENT ? EpochState::Missing : EpochState::Invalid, {}};
  struct stat st {};
  EpochView view{EpochState::Invalid, {}};
  if (::fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(kStoreEpochSize)) {
    std::array<std::uint8_t, kStoreEpochSize> buf{};
    std::size_t got = 0;
    while (got < buf.size()) {
      const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    view = decode_store_epoch(std::span<const std::uint8_t>(buf.data(), got));
  }
  ::close(fd);
  return view;
}

io::IoResult<void> write_store_epoch_file(const std::filesystem::path& path, const std::filesystem::path& new_path,
                                          StoreEpoch epoch) {
  const auto bytes = encode_store_epoch(epoch);
  auto written = write_new_file(new_path.string(), bytes);
  if (!written && written.error().is_os(EEXIST)) {
    // Left by a write that was interrupted; only the lock holder writes here.
    if (::unlink(new_path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(io::IoError::from_errno(errno));
    written = write_new_file(new_path.string(), bytes);
  }
  if (!written) return written;
  if (::rename(new_path.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(new_path.c_str());
    return std::unexpected(io::IoError::from_errno(error));
  }
  return {};
}

}  // namespace vossel::store_lock
