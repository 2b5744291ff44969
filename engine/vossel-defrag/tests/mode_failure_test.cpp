// A file whose execute bits cannot be set: the write fails, unless the
// request takes such failures, when the content still lands under its name
// and the failure is handed to the caller.
//
// The mode calls of this test program are its own (below): they refuse while
// `refuse_modes` is set, as a file system that keeps no modes does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "defrag_test_support.hpp"
#include "vossel/defrag/file_read.hpp"
#include "vossel/read/load_fragment.hpp"

namespace {
std::atomic<bool> refuse_modes{false};
}  // namespace

extern "C" int fchmod(int fd, mode_t mode) noexcept {
  if (refuse_modes.load()) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

extern "C" int chmod(const char* path, mode_t mode) noexcept {
  if (refuse_modes.load()) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fchmodat, AT_FDCWD, path, mode));
}

namespace vossel::defrag {
namespace {

namespace fs = std::filesystem;

struct RefusedModes {
  RefusedModes() { refuse_modes = true; }
  ~RefusedModes() { refuse_modes = false; }
};

TEST(ModeFailureTest, ARefusedModeFailsTheWriteUnlessTheRequestTakesIt) {
  vossel::testing::TempDir dir;
  auto store = test::open_store(dir.path() / "store");
  ASSERT_TRUE(store);
  const io::Bytes large = test::noise(300 * 1024 + 11, 5), small = test::noise(700, 9);
  const auto tree = test::store_content(store, large, 1024);
  const auto piece = test::store_content(store, small, 0);
  struct Case {
    bool fragmented;
    bool direct;
    bool taken;  // the request takes mode failures
  };
  FileRetry quick;  // a refused mode is refused again: no long waits
  quick.first_delay_ms = 1;
  quick.max_delay_ms = 4;
  std::vector<Case> cases;
  for (bool fragmented : {false, true})
    for (bool direct : {false, true})
      for (bool taken : {false, true}) cases.push_back({fragmented, direct, taken});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fragmented) + std::to_string(c.direct) + std::to_string(c.taken));
    const auto& stored = c.fragmented ? tree : piece;
    auto root = vossel::testing::run_await(read::load_fragment(test::local_context(store), stored.address));
    ASSERT_TRUE(root.has_value());
    FileReadRequest r;
    r.address = stored.address;
    r.header = root->header;
    r.payload = std::make_shared<const io::Bytes>(root->payload);
    r.context = test::local_context(store);
    const fs::path destination = dir.path() / "out" / ("f" + std::to_string(n++) + ".bin");
    r.destination = destination;
    r.direct = c.direct;
    r.flush = true;
    r.executable = true;
    std::vector<std::string> handed;
    if (c.taken) r.on_mode_failure = [&handed](const io::IoError& error) { handed.push_back(error.display()); };
    auto written = [&] {
      const RefusedModes refused;
      return test::run_on_pool(read_content_to_file(std::move(r), quick));
    }();
    ASSERT_TRUE(written.has_value()) << "timed out";
    if (!c.taken) {
      EXPECT_FALSE(*written);
      // Through a temporary file, nothing takes the destination's name.
      if (!c.direct) {
        EXPECT_FALSE(fs::exists(destination));
      }
      continue;
    }
    ASSERT_TRUE(*written) << (*written).error().display();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], io::IoError::from_errno(EPERM).display());
    const std::string text = vossel::testing::read_file(destination);
    EXPECT_TRUE(io::Bytes(text.begin(), text.end()) == (c.fragmented ? large : small));
    EXPECT_EQ(fs::status(destination).permissions() & fs::perms::owner_exec, fs::perms::none);
  }
}

}  // namespace
}  // namespace vossel::defrag
