/*
 * Runs both secret stores against the real system instead of mocks. The file tests work in a
 * temporary folder and check modes, refusals and the bytes read back. The service tests point
 * DBUS_SESSION_BUS_ADDRESS first at a bus that doesn't exist, then at a private keyring, and put
 * it back afterwards. That variable belongs to the whole process, so these tests must not run
 * beside other threads that use the session bus.
 */
#include "tw2/secret_store/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "tw2/secret_store/private_keyring.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::secret_store {
namespace {

namespace fs = std::filesystem;

// Keeps the nine permission bits and drops the file type. A missing path yields 0, which fails the
// comparisons below.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(SecretFile, WritesOwnerOnlyFileInOwnerOnlyFolderAndReadsItBack) {
  tw2::testing::TempDir tmp;
  const fs::path file = tmp.path() / "store" / "nested" / "sec-key";
  // The 0 in the middle would expose code that treats the secret as a C string.
  const SecretBytes secret{1, 2, 3, 0, 255};
  ASSERT_TRUE(write_secret_file(file, secret));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(file.string() + ".new"));
  auto back = read_secret_file(file);
  // Two layers are tested: the call succeeded, and it found a secret.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, secret);
}

TEST(SecretFile, MissingFileIsNoSecret) {
  tw2::testing::TempDir tmp;
  auto back = read_secret_file(tmp.path() / "absent");
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);
}

TEST(SecretFile, RefusesLinksAndFilesOpenToOthers) {
  tw2::testing::TempDir tmp;
  const fs::path target = tmp.path() / "target";
  // The target is itself acceptable, so the link alone can cause the first refusal.
  ASSERT_TRUE(write_secret_file(target, SecretBytes{7}));
  fs::create_symlink(target, tmp.path() / "link");
  EXPECT_FALSE(read_secret_file(tmp.path() / "link"));
  // Mode 0444: the read bits of group and others are enough for a refusal, without any write bit.
  fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto open = read_secret_file(target);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message.find("open to other users"), std::string::npos);
}

TEST(SecretFile, ExistingWideFolderIsClosedAndStaleTempFileRestricted) {
  tw2::testing::TempDir tmp;
  const fs::path folder = tmp.path() / "wide";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  {
    std::ofstream(folder / "sec.new") << "stale";
  }
  fs::permissions(folder / "sec.new", fs::perms::all);
  // The mode given to open counts only for a new file, so the stale 0777 file needs the explicit
  // fchmod to reach 0600.
  ASSERT_TRUE(write_secret_file(folder / "sec", SecretBytes{9, 9}));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "sec"), 0600u);
  // Exact equality also proves truncation: without it the tail of "stale" would follow the two
  // bytes.
  EXPECT_EQ(**read_secret_file(folder / "sec"), (SecretBytes{9, 9}));
}

TEST(SecretService, UnavailableWithoutSessionBus) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The text is copied because setenv may invalidate what getenv returned; later `old` only tells
  // whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_FALSE(secret_service_available());
  auto read = read_service_secret("org.vossel", "x");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, SecretStoreError::Kind::Unavailable);
  if (old) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(SecretService, StoresRawBytesInPrivateKeyring) {
  tw2::testing::TempDir tmp;
  // Declared after `tmp`, so it is destroyed first and the bus is told to stop before its folder
  // goes away.
  testing::PrivateKeyring keyring(tmp.path());
  ASSERT_TRUE(keyring.ready()) << "gnome-keyring did not start on the private bus";
  ASSERT_TRUE(secret_service_available());
  auto none = read_service_secret("org.vossel", "tokenstore_encryption_key");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);  // holds a 0 byte
  ASSERT_TRUE(write_service_secret("org.vossel", "tokenstore_encryption_key", "test key", key));
  auto back = read_service_secret("org.vossel", "tokenstore_encryption_key");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, key);
  // Same service but another account: both attributes have to match.
  EXPECT_FALSE(*read_service_secret("org.vossel", "other_account"));
  ASSERT_TRUE(clear_service_secret("org.vossel", "tokenstore_encryption_key"));
  EXPECT_FALSE(*read_service_secret("org.vossel", "tokenstore_encryption_key"));
}

}  // namespace
}  // namespace tw2::secret_store
