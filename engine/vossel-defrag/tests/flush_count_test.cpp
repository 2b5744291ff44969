// A file read into a file is synced exactly when the request asks for it,
// whatever the shape of the content and of the write.
//
// The sync calls of this test program are its own (below): they count the
// syncs of files in folders named "flush-probe" and then sync as usual.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "defrag_test_support.hpp"
#include "vossel/defrag/file_read.hpp"
#include "vossel/read/load_fragment.hpp"

namespace {
std::atomic<int> probe_file_syncs{0};

// Whether `fd` is a file (named or not yet) inside a "flush-probe" folder.
bool is_probe_file(int fd) {
  std::array<char, 4096> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
  return n > 0 && std::string(target.data(), static_cast<std::size_t>(n)).find("/flush-probe/") != std::string::npos;
}
}  // namespace

extern "C" int fsync(int fd) {
  if (is_probe_file(fd)) probe_file_syncs.fetch_add(1);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  if (is_probe_file(fd)) probe_file_syncs.fetch_add(1);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace vossel::defrag {
namespace {

TEST(FlushCountTest, TheFileIsSyncedOnlyWhenTheRequestFlushes) {
  vossel::testing::TempDir dir;
  auto store = test::open_store(dir.path() / "store");
  ASSERT_TRUE(store);
  const io::Bytes large = test::noise(300 * 1024 + 11, 5), small = test::noise(700, 9);
  const auto tree = test::store_content(store, large, 1024);
  const auto piece = test::store_content(store, small, 0);
  struct Case {
    bool fragmented;
    bool direct;
    bool flush;
    bool defer_sync;  // the caller syncs later: a one-piece write does not
    bool synced;
  };
  std::vector<Case> cases;
  for (bool fragmented : {false, true})
    for (bool direct : {false, true})
      for (bool flush : {false, true}) cases.push_back({fragmented, direct, flush, false, flush});
  cases.push_back({false, false, true, true, false});
  cases.push_back({false, false, false, true, false});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fragmented) + std::to_string(c.direct) + std::to_string(c.flush) +
                 std::to_string(c.defer_sync));
    const auto& stored = c.fragmented ? tree : piece;
    auto root = vossel::testing::run_await(read::load_fragment(test::local_context(store), stored.address));
    ASSERT_TRUE(root.has_value());
    FileReadRequest r;
    r.address = stored.address;
    r.header = root->header;
    r.payload = std::make_shared<const io::Bytes>(root->payload);
    r.context = test::local_context(store);
    r.destination = dir.path() / "flush-probe" / ("out-" + std::to_string(n++));
    r.direct = c.direct;
    r.flush = c.flush;
    r.defer_sync = c.defer_sync;
    probe_file_syncs = 0;
    auto written = test::run_on_pool(read_content_to_file(std::move(r)));
    ASSERT_TRUE(written && *written) << (written ? written->error().display() : "timed out");
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "flush-probe" / ("out-" + std::to_string(n - 1))),
              (c.fragmented ? large : small).size());
    if (c.synced) {
      EXPECT_GE(probe_file_syncs.load(), 1);
    } else {
      EXPECT_EQ(probe_file_syncs.load(), 0);
    }
  }
}

}  // namespace
}  // namespace vossel::defrag
