/*
 * Tests the token lookup, the search for a repository's remote and the mapping of errors to codes
 * against real files in temporary folders. The token tests redirect the store through an
 * environment variable, and the configuration tests build small repository trees and read them
 * through the public function.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "vossel/credential_calls/credential_calls.hpp"
#include "vossel/io/psync_backend.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::credential_calls {
namespace {

namespace fs = std::filesystem;

// SetUp points the token store at this test's own folder, so the helper and the code under test
// work on the same files. The variable holds for the whole process, so TearDown has to remove it
// before other tests run.
class TokenStoreFolder : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  void SetUp() override { ::setenv("VOSSEL_AUTH_PATH", (dir / "auth").c_str(), 1); }
  void TearDown() override { ::unsetenv("VOSSEL_AUTH_PATH"); }
  // Takes the store's lock before writing, as the lookup does before loading. A failed ASSERT
  // leaves only this helper; the test body goes on and then fails at its lookups.
  void store(const auth::TokenMap& map) {
    auto folder = auth::token_store_folder(true);
    ASSERT_TRUE(folder);
    auto held = auth::lock_token_store();
    ASSERT_TRUE(held.lock_file());
    ASSERT_TRUE(auth::store_token_map_file(map));
  }
};

TEST_F(TokenStoreFolder, StoredTokensAreFoundWithoutTrailingSlashes) {
  EXPECT_TRUE(take_stored_tokens_for_key("https://auth.example.com").empty());  // no file yet
  auth::IdentityToken ada{"ada", "sealed-a", {"example.com"}, std::nullopt, 0, std::nullopt};
  auth::IdentityToken bob{"bob", "sealed-b", {}, std::nullopt, 0, std::nullopt};
  store({auth::RemoteIdentity{"https://auth.example.com", {ada, bob}},
         auth::RemoteIdentity{"https://other.example.com", {}}});
  // The entry is stored without a slash, so all three spellings must come down to the same key.
  for (const char* key : {"https://auth.example.com", "https://auth.example.com/", "https://auth.example.com///"}) {
    const auto tokens = take_stored_tokens_for_key(key);
    ASSERT_EQ(tokens.size(), 2u) << key;
    EXPECT_EQ(tokens[0], ada);
    EXPECT_EQ(tokens[1], bob);
  }
  EXPECT_TRUE(take_stored_tokens_for_key("https://unknown.example.com").empty());
}

TEST(RepositoryConfigValue, TheRemoteUrlOfTheFoldersRepository) {
  vossel::testing::TempDir dir;
  fs::create_directories(dir / "outside");
  // The search climbs to the root, so this also relies on no folder above the temporary one
  // holding a repository.
  EXPECT_EQ(read_repository_config_value_at(dir / "outside"), std::nullopt);

  fs::create_directories(dir / "repo" / ".vossel");
  fs::create_directories(dir / "repo" / "deep" / "er");
  // The repository folder is found one level up, but without a file in it there is no remote.
  EXPECT_EQ(read_repository_config_value_at(dir / "repo" / "deep"), std::nullopt);  // no config.toml
  vossel::testing::write_file(dir / "repo" / ".vossel" / "config.toml", "remote_url = \"\"\n");
  // The key is present here, yet an empty URL must count as none.
  EXPECT_EQ(read_repository_config_value_at(dir / "repo"), std::nullopt);
  vossel::testing::write_file(dir / "repo" / ".vossel" / "config.toml", "remote_url = \"https://vossel.example.com/r\"\n");
  // Starts two levels below the repository: the search passes "er" and "deep" before "repo"
  // matches.
  EXPECT_EQ(read_repository_config_value_at(dir / "repo" / "deep" / "er"), "https://vossel.example.com/r");
}

TEST(RepositoryConfigValue, AnUnreadableConfigurationGivesNone) {
  // None of these may name a remote or hold the caller (a pipe nobody
  // writes to blocks a plain open for good).
  const std::string url_line = "remote_url = \"https://vossel.example.com/r\"\n";
  // Each `make` puts something else in the place of config.toml, inside a repository folder that
  // is otherwise found normally.
  const struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"folder", [](const fs::path& file) { fs::create_directories(file); }},
      {"named pipe", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"over the configuration size limit",
       [&](const fs::path& file) {
         // The file is valid TOML with a usable URL in its first line, and the comment alone has
         // as many 'x' as the limit allows bytes. Only the size can therefore be the reason for
         // getting none.
         vossel::testing::write_file(file, url_line + "# " + std::string(io::kWholeFileLimit, 'x') + "\n");
       }},
  };
  for (const Case& c : cases) {
    // A new folder for each case, because all of them create the same path.
    vossel::testing::TempDir dir;
    fs::create_directories(dir / "repo" / ".vossel");
    c.make(dir / "repo" / ".vossel" / "config.toml");
    EXPECT_EQ(read_repository_config_value_at(dir / "repo"), std::nullopt) << c.name;
  }
}

TEST(TokenCallResult, CodesAndMessagesOfEveryMember) {
  struct Case {
    TokenStoreCallError error;
    std::int32_t code;
    std::string message;
  } cases[] = {
      {TokenStoreCallError::make(error_set::TokenNotFound{}), 18, "No token stored"},
      {TokenStoreCallError::make(error_set::Disconnected{}), 28, "Disconnected from server"},
      {TokenStoreCallError::make(error_set::SlowDown{}), 31, "Store overloaded, slow down"},
      {TokenStoreCallError::make(error_set::NotAuthorized{}), 17, "Not authorized to access repository"},
      {TokenStoreCallError::make(error_set::NotAuthenticated{}), 16, "Not authenticated"},
      {TokenStoreCallError::make(error_set::Maintenance{}), 30, "Server is in maintenance mode"},
      {TokenStoreCallError::make(error_set::NotFound{}), 79, "Not found"},
      {TokenStoreCallError::make(error_set::NoRemote{}), 111, "No remote configured"},
      {TokenStoreCallError::make(error_set::NotSupported{"x"}), 9, "Operation not supported: x"},
      {TokenStoreCallError::internal("broken"), -1, "broken"},
  };
  for (const auto& c : cases) {
    const auto outcome = make_token_call_result_record(std::unexpected(c.error));
    EXPECT_EQ(outcome.code, c.code) << c.message;
    // Searches for the text instead of comparing, so a message may hold more than it. A missing
    // message reads as "" and fails, as no expected text is empty.
    EXPECT_NE(outcome.message.value_or("").find(c.message), std::string::npos) << outcome.message.value_or("");
  }
  // `{}` is a success value of std::expected<void, ...>, which gives code 0 and no message at all,
  // not an empty one.
  const auto ok = make_token_call_result_record({});
  EXPECT_EQ(ok.code, 0);
  EXPECT_FALSE(ok.message);
}

}  // namespace
}  // namespace vossel::credential_calls
