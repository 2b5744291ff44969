#pragma once
// A lowered open-file limit for tests of what happens when a process runs
// out of descriptors.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vossel::testing {

// While alive, this process can open only `spare` more descriptors.
class FewDescriptors {
 public:
  explicit FewDescriptors(int spare) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free + spare);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  }
  ~FewDescriptors() { end(); }
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;
  // Puts the limit back before the end of the scope.
  void end() {
    if (saved_.rlim_cur != 0) ::setrlimit(RLIMIT_NOFILE, &saved_);
    saved_.rlim_cur = 0;
  }

 private:
  rlimit saved_{};
};

}  // namespace vossel::testing
