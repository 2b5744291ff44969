#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <vossel/testing/temp_dir.hpp>

#include "tw2/tools/test_ca.hpp"

namespace {

// A certificate file cut short by a full disk would fail later as a TLS
// handshake that names nothing: the writer throws with the system's reason
// instead. The file-size limit binds root too; the PEM text stays in the
// stream's buffer until the close, so only the close can see it refused.
TEST(TestCertificates, AFileTheDiskRefusesThrowsWithTheReason) {
  struct Case {
    const char* name;
    rlim_t limit;
  };
  const Case cases[] = {{"no room at all", 0}, {"room for part of the first file", 200}};
  for (const Case& c : cases) {
    vossel::testing::TempDir dir;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = c.limit;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
      try {
        tw2::tools::write_test_certificates(dir.path() / "certs", "Refused CA");
      } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        ::_exit(text.find("ca.pem: File too large") != std::string::npos ? 0 : 2);
      }
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << " (1: no error, 2: another text)";
  }
}

}  // namespace
