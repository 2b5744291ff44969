#include "tw2/notifications/notification_center.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tw2/testing/temp_dir.hpp"

namespace tw2::notifications {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A write cut short (a full disk; here a file-size limit in a child process)
// is an error and takes back what it wrote: the next notification is a line
// of its own, not the end of a broken one.
TEST(FallbackFile, ACutShortNotificationLeavesNoPartOfItBehind) {
  tw2::testing::TempDir dir;
  const fs::path file = fs::path(dir.path()) / "notifications.jsonl";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // No bus answers here, so the center writes to its file.
    const std::string bus = "unix:path=" + (fs::path(dir.path()) / "no-bus").string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    auto center = NotificationCenter::create(file, nullptr);
    if (center->native() || !center->send("a", "first", "")) ::_exit(3);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    const rlimit saved = limit;
    limit.rlim_cur = fs::file_size(file) + 8;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    const bool cut_passed = center->send("b", "second", std::string(200, 'x')).has_value();
    if (::setrlimit(RLIMIT_FSIZE, &saved) != 0) ::_exit(3);
    if (!center->send("c", "third", "")) ::_exit(3);
    ::_exit(cut_passed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the cut-short write passed as done";
  EXPECT_EQ(read_all(file),
            "{\"identifier\":\"a\",\"title\":\"first\",\"body\":\"\"}\n"
            "{\"identifier\":\"c\",\"title\":\"third\",\"body\":\"\"}\n");
}

}  // namespace
}  // namespace tw2::notifications
