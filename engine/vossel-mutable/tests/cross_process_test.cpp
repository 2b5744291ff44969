#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "mutable_test_support.hpp"
#include "vossel/index/index_error.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"

extern char** environ;

namespace vossel::mutable_store {
namespace {

using testing::run;

// A child process running the compare-and-swap helper; killed if not reaped.
class CasChild {
 public:
  CasChild(const std::string& root, int increments, bool retain) {
    std::vector<std::string> args{VOSSEL_MUTABLE_CAS_CHILD, root, std::to_string(increments), retain ? "1" : "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~CasChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  CasChild(const CasChild&) = delete;
  CasChild& operator=(const CasChild&) = delete;
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(MutableCrossProcessTest, CompareAndSwapLosesNoIncrementAndChangesAreReloaded) {
  constexpr int kProcesses = 4;
  constexpr int kIncrements = 25;
  for (bool retain : {false, true}) {
    SCOPED_TRACE(retain);
    testing::TempDir dir;
    MutableStoreOptions options;
    options.root = dir.path();
    options.retain = retain;
    options.write_back_delay_seconds = 0;
    auto opened = run(open_local_mutable_store(options));
    ASSERT_TRUE(opened.has_value());
    auto store = opened->store;
    opened->hold.reset();
    Key32 key{};
    key[0] = 0x5a;
    key[1] = 0x77;
    key[2] = 1;
    ASSERT_FALSE(run(store->get(Partition16{}, key, 1)).has_value());
    const auto reloads_before = store->reload_count();
    {
      std::vector<std::unique_ptr<CasChild>> children;
      for (int i = 0; i < kProcesses; ++i)
        children.push_back(std::make_unique<CasChild>(dir.path().string(), kIncrements, retain));
      for (auto& child : children) EXPECT_EQ(child->wait(), 0);
    }
    auto value = run(store->get(Partition16{}, key, 1));
    ASSERT_TRUE(value.has_value()) << index::error_chain_text(value.error());
    EXPECT_EQ(test::value_number(*value), std::uint64_t{kProcesses * kIncrements});
    EXPECT_GT(store->reload_count(), reloads_before);
  }
}

}  // namespace
}  // namespace vossel::mutable_store
