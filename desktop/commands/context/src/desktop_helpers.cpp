#include "tw2/commands/desktop_helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw2::commands {

void touch_file(const std::filesystem::path& folder, const std::string& name) {
  auto path = folder / name;
  // A pipe without a reader would hold a blocking open for ever; only a
  // regular file is stamped.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_NOW;
  (void)::futimens(fd, times);
  ::close(fd);
}

tw2::vcs::CancellationToken keyed_cancel_token(KeyedCancelSlot& slot, const std::string& key) {
  if (slot && slot->first == key) return slot->second;
  if (slot) slot->second.cancel();
  slot.emplace(key, tw2::vcs::CancellationToken());
  return slot->second;
}

}  // namespace tw2::commands
