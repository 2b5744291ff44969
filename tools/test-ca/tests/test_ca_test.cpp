#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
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

// Whoever reads the server key can answer as the stand-in on 127.0.0.1, so
// it is the owner's alone under any umask, also over a wider key an earlier
// run left; the certificates are public and follow the umask.
TEST(TestCertificates, TheServerKeyIsTheOwnersAloneUnderEveryUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    bool earlier_key;  // a key file with 0644 is already there
  };
  const Case cases[] = {{"umask 000", 000, false}, {"umask 022", 022, false}, {"umask 077", 077, false},
                        {"umask 022 over an open key", 022, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vossel::testing::TempDir dir;
    const std::filesystem::path folder = dir.path() / "certs";
    if (c.earlier_key) {
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "server.key") << "old";
      std::filesystem::permissions(folder / "server.key", static_cast<std::filesystem::perms>(0644));
    }
    const mode_t saved = ::umask(c.umask);
    tw2::tools::TestCertificates certs;
    try {
      certs = tw2::tools::write_test_certificates(folder, "Mode CA");
    } catch (const std::runtime_error& e) {
      ::umask(saved);
      FAIL() << e.what();
    }
    ::umask(saved);
    auto mode_of = [](const std::filesystem::path& p) {
      struct stat st {};
      EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
      return st.st_mode & 07777;
    };
    EXPECT_EQ(mode_of(certs.key_file), 0600U);
    EXPECT_EQ(mode_of(certs.cert_file), 0666U & ~c.umask);
    EXPECT_EQ(mode_of(certs.ca_file), 0666U & ~c.umask);
    std::ifstream key(certs.key_file);
    std::string text((std::istreambuf_iterator<char>(key)), {});
    EXPECT_NE(text.find("PRIVATE KEY"), std::string::npos);
  }
}

}  // namespace
