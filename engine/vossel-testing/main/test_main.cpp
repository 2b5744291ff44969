// The test binaries' main: gtest's own, but the process ends with _Exit once
// the results are written. gRPC is never shut down and its threads, like the
// engine runtimes' kept workers, outlive main: the exit-time clean-up of
// OpenSSL and of static objects raced them (a reconnect setting up TLS while
// OpenSSL freed its tables crashed a binary after every test had passed).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(result);
}
