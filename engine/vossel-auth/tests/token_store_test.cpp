// The token store on disk: the file's rules, the sealing key's places, the
// host rule of stored records, crash safety of writes (killed writers) and
// two processes that need the key at the same moment.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "auth_test_support.hpp"
#include "tw2/secret_store/private_keyring.hpp"
#include "tw2/secret_store/secret_store.hpp"
#include "vossel/auth/token_store.hpp"
#include "vossel/auth/user_token.hpp"
#include "vossel/testing/child_process.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::auth {
namespace {

namespace fs = std::filesystem;
using testing::make_jwt;
using vossel::testing::ChildOptions;
using vossel::testing::ChildProcess;

// Names the environment variable that carries a child's role. The parent side puts it in
// ChildOptions.role_variable together with "writer" or "sign-in", and the two run_child_role calls
// below look for the same name. Both sides have to share this constant, or a started child would
// not find its role.
constexpr const char* kRole = "VOSSEL_AUTH_TEST_ROLE";

TokenMap map_of(int n) {
  TokenMap map;
  for (int i = 0; i < n; ++i)
    map.push_back(RemoteIdentity{"https://r" + std::to_string(i) + ".example", {IdentityToken{"u", "dA==", {}, {}, 0, {}}}});
  return map;
}

// Writes two maps in turn until killed.
const bool writer_role = vossel::testing::run_child_role(kRole, "writer", [] {
  // Sent before the first lock is taken. The parent waits for this byte before it starts its
  // delay, so a kill can land before, inside or between writes, but not during process start.
  vossel::testing::tell_parent('r');
  for (int i = 0;; ++i) {
    TokenStoreLock held = lock_token_store();
    if (!held.lock_file()) return 1;
    // Pass 0 writes 40 entries, pass 1 writes 3, pass 2 writes 40 again. The large difference in
    // length makes a mixture of an old and a new file show up as a map that does not load or has
    // another size.
    if (!store_token_map_file(map_of(i % 2 ? 3 : 40))) return 2;
  }
});

// Gets the key and stores its own identity's token; prints the key.
const bool sign_in_role = vossel::testing::run_child_role(kRole, "sign-in", [] {
  vossel::testing::wait_for_stdin_eof();  // both children start together
  // The parent has to set this variable in the child's environment, since the name is used without
  // a null check.
  const char* who = std::getenv("VOSSEL_AUTH_TEST_USER");
  auto key = token_encryption_key();
  if (!key) return 1;
  auto record = build_identity_record({}, "https://auth.example", who, make_jwt({{"identity", who}}));
  // Stored after the key is in hand. Replacing a key empties the token map, as the wrong-length
  // test shows, so a process that made a second key here could also lose the other one's token.
  if (!record || !refresh_and_store_user_token(std::move(*record), "https://auth.example", who, true)) return 2;
  const std::string hex = error_set::to_lower_hex(key->data(), key->size()) + "\n";
  // The newline ends the parent's read_until. Exit codes tell the steps apart: 1 for no key, 2 for
  // a record that was not built or stored, 4 for a line not written whole.
  return ::write(1, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size()) ? 0 : 4;
});

// An unset variable gives the default. Text that is not a number, the empty string included,
// becomes 0 through atoi, and the caller's loop then runs no rounds.
int rounds(const char* variable, int ci_default) {
  const char* v = std::getenv(variable);
  return v ? std::atoi(v) : ci_default;
}

// Success becomes nullopt, which equals no string, so a single EXPECT_EQ against a text checks
// both that the call failed and how it reads.
template <class T>
std::optional<std::string> failure_of(const StoreResult<T>& result) {
  if (result) return std::nullopt;
  return result.error().display();
}

// Uses lstat so that a symbolic link reports its own mode and not its target's. The mask drops the
// file type: 0100600 becomes 0600. The struct starts zeroed, so a missing path gives 0, which
// matches none of the modes expected below.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The fixture supplies tmp, env and store() to the tests. Inside this namespace a plain "testing"
// finds one nested in vossel first, which is why GoogleTest's own helpers are written with leading
// colons, as in ::testing::PrintToString.
class TokenStoreTest : public testing::StoreFixture {};

TEST_F(TokenStoreTest, NeverWrittenStoreFailsToLoadAndLogsAtInformationOnly) {
  vossel::testing::LogCapture log;
  auto map = load_token_map_file();
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().display(), "Failed to load token map");
  EXPECT_TRUE(log.contains(base::kLogInfo, "Failed to load token map file: "));
  // Levels are compared as numbers. A store that was never written is an ordinary state, so no
  // line about it may reach the warning level.
  for (const auto& line : log.lines()) EXPECT_LT(line.level, base::kLogWarn) << line.message;
}

TEST_F(TokenStoreTest, WritesOwnerOnlyByTempAndRenameAndRefusesLinks) {
  {
    TokenStoreLock held = lock_token_store();
    ASSERT_TRUE(held.lock_file());
    ASSERT_TRUE(store_token_map_file(map_of(40)));
    // The second map is much shorter than the first. Writing over the old file in place without
    // cutting it would leave the tail of the 40 entries behind, which the text comparison below
    // would catch.
    ASSERT_TRUE(store_token_map_file(map_of(1)));
  }
  EXPECT_EQ(mode_of(store()), 0700u);
  EXPECT_EQ(mode_of(store() / "tokenstore.toml"), 0600u);
  EXPECT_FALSE(fs::exists(store() / "tokenstore.toml.new"));
  auto back = load_token_map_file();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, map_of(1));
  std::ifstream in(store() / "tokenstore.toml");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, serialize_token_map(map_of(1)));

  // The link points to a valid, readable map, so the refusals that follow can only come from the
  // path being a link.
  fs::rename(store() / "tokenstore.toml", store() / "real.toml");
  fs::create_symlink(store() / "real.toml", store() / "tokenstore.toml");
  EXPECT_FALSE(load_token_map_file());
  EXPECT_FALSE(store_token_map_file(map_of(2)));
  // A rename onto the path would have replaced the link with a regular file, so the link still
  // being there shows that the store gave up before that step.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(store() / "tokenstore.toml")));
}

// Each failure logs its own line with the system's error as the engine
// displays it everywhere else, and fails with the step's own text.
TEST_F(TokenStoreTest, FailuresLogTheSystemErrorAndFailWithTheirText) {
  // Builds the expected error text from an errno value. On Linux, ENOENT gives "No such file or
  // directory (os error 2)".
  auto os = [](int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; };
  const std::string file = (store() / "tokenstore.toml").string();
  // One row of the table: arrange prepares the disk, act makes the call and returns its failure
  // text, and the rest is the expected failure text, log level and log line.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::optional<std::string>()> act;
    std::string failure;
    std::uint32_t level;
    std::string logged;
  };
  // The rows fail at different steps: opening, reading, writing and finding the folder. In the
  // link row the target does not exist, so following the link would end in ENOENT or create the
  // target. ELOOP shows that the link itself was refused.
  const std::vector<Case> cases = {
      {"never written", [] {}, [] { return failure_of(load_token_map_file()); }, "Failed to load token map",
       base::kLogInfo, "Failed to load token map file: " + os(ENOENT)},
      {"map is a folder", [&] { fs::create_directories(file); },
       [] { return failure_of(load_token_map_file()); }, "Failed to load token map", base::kLogError,
       "Failed to read token map file in " + file + ": " + os(EISDIR)},
      {"map is a link", [&] { fs::create_directories(store()); fs::create_symlink("elsewhere", file); },
       [] { return failure_of(store_token_map_file(map_of(1))); }, "Failed to store token map", base::kLogInfo,
       "Failed to store token map file: " + os(ELOOP)},
      {"folder under a file",
       [&] {
         // "plain" is a regular file, so no folder can be made beneath it. The failure is
         // therefore ENOTDIR while the base path is being found, before any map file is touched.
         std::ofstream(tmp.path() / "plain") << "x";
         env.set("VOSSEL_AUTH_PATH", (tmp.path() / "plain" / "store").string());
       },
       [] { return failure_of(store_token_map_file(map_of(1))); }, "Failed to find base path", base::kLogError,
       "Failed to find base path: " + os(ENOTDIR)},
  };
  for (const auto& c : cases) {
    // Each row starts from an empty disk and the usual path. The variable has to be set again
    // because a row may point it elsewhere.
    fs::remove_all(tmp.path() / "plain");
    fs::remove_all(store());
    env.set("VOSSEL_AUTH_PATH", store().string());
    c.arrange();
    // Created after arrange, so that it captures only what act logs.
    vossel::testing::LogCapture log(base::kLogTrace, kTokenStoreTarget);
    EXPECT_EQ(c.act(), c.failure) << c.name;
    EXPECT_TRUE(log.contains(c.level, c.logged)) << c.name << ": " << ::testing::PrintToString(log.texts());
  }
}

// A map the reader could not parse back is never written: the stored
// tokens stay readable.
TEST_F(TokenStoreTest, MapWithTextThatIsNotUtf8IsNotWritten) {
  TokenStoreLock held = lock_token_store();
  ASSERT_TRUE(held.lock_file());
  ASSERT_TRUE(store_token_map_file(map_of(2)));
  // Three ways to break UTF-8: a byte that never occurs in it, a two-byte sequence cut off after
  // its first byte, and the encoded surrogate U+D800, which is well formed in its bits but not
  // allowed.
  for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80"}) {
    TokenMap map = map_of(1);
    map[0].token[0].user_id = bad;
    vossel::testing::LogCapture log(base::kLogTrace, kTokenStoreTarget);
    EXPECT_EQ(failure_of(store_token_map_file(map)), "Failed to store token map") << bad;
    EXPECT_TRUE(log.contains(base::kLogError, "Failed to store token map: a text is not valid UTF-8")) << bad;
    auto back = load_token_map_file();
    ASSERT_TRUE(back) << bad;
    // The refused map has one entry and the stored one has two, so equality shows that the earlier
    // file was left whole.
    EXPECT_EQ(*back, map_of(2)) << bad;
  }
}

TEST_F(TokenStoreTest, WritingWithNoMapCachedWritesNothing) {
  vossel::testing::LogCapture log;
  {
    TokenStoreLock held = lock_token_store();
    ASSERT_TRUE(held.lock_file());
    // Guards the precondition: nothing was loaded in this test, so the lock's state holds no map
    // and write_cached_map has nothing to write.
    ASSERT_FALSE(held.state().cached);
    auto written = held.write_cached_map();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "Failed to store token map");
  }
  EXPECT_TRUE(log.contains(base::kLogInfo, "Unexpected, no token map to store to file"));
  EXPECT_FALSE(fs::exists(store() / "tokenstore.toml"));
}

TEST_F(TokenStoreTest, EmptyAuthPathCountsAsUnset) {
  env.set("VOSSEL_AUTH_PATH", "");
  env.set("VOSSEL_GLOBAL_PATH", (tmp.path() / "global").string());
  // The empty value must not be taken as a path. The folder then comes from VOSSEL_GLOBAL_PATH
  // with "data" added.
  EXPECT_EQ(*token_store_folder(false), tmp.path() / "global" / "data");
}

TEST_F(TokenStoreTest, FallbackKeyOfWrongLengthIsReplacedAndTokensReset) {
  // One byte too short and one too long around the required 32, so that a check for a minimum or a
  // maximum alone would fail one of the passes.
  for (std::size_t size : {31u, 33u}) {
    // Without this the second pass would be served the key cached by the first and would not look
    // at the 33-byte file.
    forget_cached_sealing_keys();
    fs::create_directories(store());
    fs::permissions(store(), fs::perms::owner_all);
    {
      TokenStoreLock held = lock_token_store();
      ASSERT_TRUE(held.lock_file());
      ASSERT_TRUE(store_token_map_file(map_of(2)));
    }
    {
      std::ofstream(store() / "sec-tokenstore_encryption_key") << std::string(size, 'k');
    }
    // A file made by ofstream gets its mode from the umask, often 0644. A key file that others can
    // read is refused, as FailedKeyReadIsNotCached shows, so the mode is narrowed here to let the
    // length be what decides.
    fs::permissions(store() / "sec-tokenstore_encryption_key", fs::perms::owner_read | fs::perms::owner_write);
    auto key = token_encryption_key();
    ASSERT_TRUE(key) << key.error().display();
    EXPECT_EQ(fs::file_size(store() / "sec-tokenstore_encryption_key"), 32u);
    // The map still loads but has no entries: tokens stored under another key are dropped together
    // with that key.
    EXPECT_TRUE(load_token_map_file()->empty()) << size;
    EXPECT_EQ(mode_of(store() / "sec-tokenstore_encryption_key"), 0600u);
  }
}

TEST_F(TokenStoreTest, ValidFallbackKeyIsUsedWithoutReset) {
  auto first = token_encryption_key();
  ASSERT_TRUE(first);
  {
    TokenStoreLock held = lock_token_store();
    ASSERT_TRUE(held.lock_file());
    ASSERT_TRUE(store_token_map_file(map_of(2)));
  }
  // Forces the next call to read the key from disk. Otherwise equality with the first key would
  // only prove that the cache works.
  forget_cached_sealing_keys();
  // No Secret Service answers here: reading the key says it is kept in the
  // plain file.
  vossel::testing::LogCapture log(base::kLogError, kTokenStoreTarget);
  auto again = token_encryption_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // Both tokens are still there, in contrast to the wrong-length case, where replacing the key
  // empties the map.
  EXPECT_EQ(load_token_map_file()->size(), 2u);
  EXPECT_TRUE(log.contains(base::kLogError,
                           "Failed to store secret in secure storage, encryption key will be stored in plain text: "))
      << ::testing::PrintToString(log.texts());
}

// Only the exact "fallback" is a store selection of its own; a removed key
// file shows whether a call was served from the cache or read the key again.
TEST_F(TokenStoreTest, KeyIsCachedPerStoreSelection) {
  const fs::path file = store() / "sec-tokenstore_encryption_key";
  auto first = token_encryption_key();
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(fs::remove(file));
  for (std::optional<std::string> value : {std::optional<std::string>{}, {"secure"}, {"Fallback"}, {"other"}, {""}}) {
    env.set("VOSSEL_AUTH_STORE", value);
    auto again = token_encryption_key();
    ASSERT_TRUE(again) << value.value_or("(unset)");
    EXPECT_EQ(*again, *first) << value.value_or("(unset)");
    // Had any of these values caused a new read, the missing file would have been made again with
    // a new key.
    EXPECT_FALSE(fs::exists(file)) << value.value_or("(unset)");
  }
  env.set("VOSSEL_AUTH_STORE", "fallback");
  auto fallback = token_encryption_key();
  ASSERT_TRUE(fallback) << fallback.error().display();
  // "fallback" has its own cache entry, still empty at this point. With the file gone, a new key
  // is made and written.
  EXPECT_NE(*fallback, *first);
  EXPECT_TRUE(fs::exists(file));
  env.set("VOSSEL_AUTH_STORE", std::nullopt);
  // Unsetting the variable returns to the first entry, which still holds the old key although the
  // file now contains the fallback one. The two entries do not overwrite each other.
  EXPECT_EQ(*token_encryption_key(), *first);
}

TEST_F(TokenStoreTest, FailedKeyReadIsNotCached) {
  auto made = token_encryption_key();
  ASSERT_TRUE(made);
  forget_cached_sealing_keys();
  const fs::path file = store() / "sec-tokenstore_encryption_key";
  // Mode 0604: read access for others is enough for the key to be refused.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  auto refused = token_encryption_key();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Failed to read secret from fallback path");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // The cache is not cleared between the two calls, so success here shows that the failure was not
  // remembered. Getting the same key shows that the refused file was not replaced either.
  auto read = token_encryption_key();
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, *made);
}

TEST_F(TokenStoreTest, KeyLivesInTheSecretServiceWhenOneAnswers) {
  tw2::secret_store::testing::PrivateKeyring keyring(tmp.path() / "keyring");
  ASSERT_TRUE(keyring.ready()) << "gnome-keyring did not start on the private bus";
  env.set("VOSSEL_AUTH_STORE", "fallback");
  auto fallback_key = token_encryption_key();
  ASSERT_TRUE(fallback_key);
  // The outer result says whether the service could be asked, the inner optional whether it holds
  // the secret. It has to answer and hold nothing, since "fallback" keeps the key in the file even
  // when a service is there.
  EXPECT_FALSE(*tw2::secret_store::read_service_secret("org.vossel", "tokenstore_encryption_key"));
  EXPECT_TRUE(fs::exists(store() / "sec-tokenstore_encryption_key"));

  // Removes the file left by the fallback part, so that finding one in the loop would mean the key
  // had been written to disk again.
  fs::remove(store() / "sec-tokenstore_encryption_key");
  for (const char* value : {"secure", "other"}) {
    env.set("VOSSEL_AUTH_STORE", value);
    // Makes each value fetch its key anew. "other" stands for an unknown value and behaves like
    // "secure".
    forget_cached_sealing_keys();
    auto key = token_encryption_key();
    ASSERT_TRUE(key) << key.error().display();
    auto stored = tw2::secret_store::read_service_secret("org.vossel", "tokenstore_encryption_key");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, std::vector<std::uint8_t>(key->begin(), key->end()));
    EXPECT_FALSE(fs::exists(store() / "sec-tokenstore_encryption_key"));
    // Choosing a place for the key must leave the selection in the environment as it was.
    EXPECT_EQ(std::getenv("VOSSEL_AUTH_STORE"), std::string(value));
  }
}

TEST_F(TokenStoreTest, StoredRecordsGoOnlyToTheirDomainsOrTheirOwnServer) {
  const std::string auth = "https://auth.example.com/";
  const std::string token = make_jwt({{"identity", "ann"}});
  auto scoped = build_identity_record({".example.com"}, auth, "ann", token);
  ASSERT_TRUE(scoped);
  ASSERT_TRUE(refresh_and_store_user_token(*scoped, auth, "ann", true));
  // Stored with a trailing slash and looked up without one: both spellings name the same server.
  EXPECT_EQ(*load_user_token("srv.example.com", "https://auth.example.com", "ann"), token);
  // ".example.com" covers the bare domain as well as the hosts under it. "badexample.com" on the
  // next line ends in the same letters but not at a dot, so it must not match.
  EXPECT_EQ(*load_user_token("example.com", auth, "ann"), token);
  EXPECT_TRUE(load_user_token("badexample.com", auth, "ann").error().is<error_set::TokenNotFound>());

  IdentityToken bare = *scoped;
  bare.user_id = "bob";
  // With no domains of its own, the record may go only to the host of its server, here
  // auth.example.com. The new user id keeps it apart from the scoped record.
  bare.acceptable_root_domains.clear();
  ASSERT_TRUE(refresh_and_store_user_token(bare, auth, "bob", true));
  EXPECT_TRUE(load_user_token("auth.example.com", auth, "bob"));
  EXPECT_FALSE(load_user_token("elsewhere.test", auth, "bob"));
  EXPECT_TRUE(load_user_token("h", "///", "bob").error().is<error_set::TokenNotFound>());

  // A server URL without a host gives the record no host of its own.
  auto hostless = build_identity_record({}, "not a url", "cy", token);
  ASSERT_TRUE(hostless);
  ASSERT_TRUE(refresh_and_store_user_token(*hostless, "not a url", "cy", true));
  // The trailing dot matters. An empty host treated as a domain would turn into the suffix ".",
  // and this name ends in exactly that.
  auto leaked = load_user_token("elsewhere.test.", "not a url", "cy");
  ASSERT_FALSE(leaked);
  EXPECT_TRUE(leaked.error().is<error_set::TokenNotFound>());
  EXPECT_TRUE(load_user_token("h", auth, "").error().is<error_set::TokenNotFound>());
}

// Supplied tokens decide before the store: an identity token wins over
// everything, an access token alone means no stored token is read.
TEST_F(TokenStoreTest, SuppliedTokensDecideBeforeTheStore) {
  const std::string auth = "https://auth.example.com";
  const std::string token = make_jwt({{"identity", "ada"}});
  auto record = build_identity_record({".example.com"}, auth, "ada", token);
  ASSERT_TRUE(record);
  ASSERT_TRUE(refresh_and_store_user_token(*record, auth, "ada", true));
  vossel::testing::LogCapture log(base::kLogInfo, kTokenStoreTarget);

  auto supplied = load_authentication_token("srv.example.com", auth, "ada", "id-token", "access-token");
  ASSERT_TRUE(supplied);
  EXPECT_EQ(*supplied, "id-token");
  EXPECT_TRUE(log.contains(base::kLogInfo, "Using the supplied identity token for ada"));

  // The stored token fits this server, host and user, as the call with no supplied tokens proves
  // further down. The failure therefore comes from the access token alone.
  auto access_only = load_authentication_token("srv.example.com", auth, "ada", "", "access-token");
  ASSERT_FALSE(access_only);
  EXPECT_TRUE(access_only.error().is<error_set::TokenNotFound>());
  EXPECT_EQ(access_only.error().display(), "No token stored");
  EXPECT_TRUE(log.contains(
      base::kLogInfo, "Only an access token was supplied, not reading an authentication token from the store for ada"));

  auto stored = load_authentication_token("srv.example.com", auth, "ada", "", "");
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(*stored, token);
  EXPECT_TRUE(load_authentication_token("srv.example.com", auth, "bob", "", "").error().is<error_set::TokenNotFound>());
}

TEST_F(TokenStoreTest, StoringWithoutReplaceAllKeepsTheRefreshToken) {
  const std::string auth = "https://auth.example";
  auto first = build_identity_record({}, auth, "ann", make_jwt({{"identity", "ann"}}));
  ASSERT_TRUE(first);
  first->refresh_token = "cmVmcmVzaA==";
  first->refresh_expires = 99;
  first->scope = "openid";
  ASSERT_TRUE(refresh_and_store_user_token(*first, auth, "ann", true));
  // The new record has no refresh fields, and "exp" makes its token differ from the first, so the
  // checks can tell which record each value came from.
  auto second = build_identity_record({}, auth, "ann", make_jwt({{"identity", "ann"}, {"exp", 2}}));
  // The last argument is false here: the token is replaced, while refresh token, refresh expiry
  // and scope stay from the stored record.
  ASSERT_TRUE(refresh_and_store_user_token(*second, auth, "ann", false));
  auto map = load_token_map_file();
  // Keep map alive while rec is in use, since the lookup works on that map.
  const IdentityToken* rec = find_identity_token(&*map, auth, "ann");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->token, second->token);
  EXPECT_EQ(rec->refresh_token, "cmVmcmVzaA==");
  EXPECT_EQ(rec->refresh_expires, 99);
  EXPECT_EQ(rec->scope, "openid");
}

TEST_F(TokenStoreTest, ListingSplitsRepositoryEntries) {
  const std::string token = make_jwt({{"identity", "ann"}, {"exp", 7}});
  // A bare server, a server with a hexadecimal repository id and one with a repository name. The
  // checks by index rely on the listing keeping the order in which they were stored.
  for (const std::string& key : {std::string("https://auth.example"),
                                 std::string("https://auth.example/00112233445566778899aabbccddeeff"),
                                 std::string("https://auth.example/kvt-repo")}) {
    auto rec = build_identity_record({}, key, "ann", token);
    ASSERT_TRUE(refresh_and_store_user_token(*rec, key, "ann", true));
  }
  auto items = open_token_store(false);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].repository, "");
  EXPECT_EQ(items[1].server, "https://auth.example");
  EXPECT_EQ(items[1].repository, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(items[2].repository, "kvt-repo");
  // The token's "exp" is in seconds and the listing gives milliseconds: 7 becomes 7000.
  EXPECT_EQ(items[0].expiry_ms, 7000u);
  EXPECT_EQ(items[0].plain_token, "");
  // The token text is filled in only when asked for with true; the listing made with false leaves
  // it empty.
  EXPECT_EQ(open_token_store(true)[0].plain_token, token);
}

TEST_F(TokenStoreTest, KilledWritersLeaveTheOldOrTheNewMap) {
  const int kills = rounds("VOSSEL_AUTH_KILL_ROUNDS", 20);
  // A fixed seed gives the same sequence of delays on every run, though where in a write each kill
  // lands still varies.
  std::mt19937 rng(12345);
  {
    TokenStoreLock held = lock_token_store();
    ASSERT_TRUE(held.lock_file());
    // Puts a map of 3 in place first, so that a writer killed before its first write still leaves
    // a file that loads with an expected size.
    ASSERT_TRUE(store_token_map_file(map_of(3)));
  }
  for (int round = 0; round < kills; ++round) {
    ChildOptions options;
    options.role_variable = kRole;
    options.role = "writer";
    ChildProcess writer(options);
    ASSERT_EQ(writer.read_char(), 'r');
    // Let it run for a random number of its own writes' worth of time.
    const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 20000);
    // Spins from 0 to just under 20 ms instead of sleeping, because a sleep may overrun by more
    // than a whole write and would spread the kills less finely.
    while (std::chrono::steady_clock::now() < spin_until) {
    }
    // Also waits for the child to end, so that nothing is still writing when the map is read.
    writer.kill_and_wait();
    auto map = load_token_map_file();
    // A map that does not load means that a half-written file became visible under the real name.
    ASSERT_TRUE(map) << "round " << round;
    EXPECT_TRUE(map->size() == 3 || map->size() == 40) << "round " << round << ": " << map->size();
  }
}

TEST_F(TokenStoreTest, TwoProcessesSigningInAtOnceAgreeOnOneKey) {
  const int n = rounds("VOSSEL_AUTH_RACE_ROUNDS", 5);
  for (int round = 0; round < n; ++round) {
    // A new folder for each round, so that no key exists yet and both children have to settle who
    // makes it.
    const fs::path folder = tmp.path() / ("race-" + std::to_string(round));
    auto child = [&](const char* user) {
      ChildOptions options;
      options.role_variable = kRole;
      options.role = "sign-in";
      options.env = {"VOSSEL_AUTH_PATH=" + folder.string(), std::string("VOSSEL_AUTH_TEST_USER=") + user};
      return std::make_unique<ChildProcess>(options);
    };
    auto a = child("ann");
    auto b = child("bob");
    // Both children are already started and wait for the end of their input, so closing the two
    // pipes back to back lets them go at nearly the same moment.
    a->close_stdin();
    b->close_stdin();
    std::string ka, kb;
    ASSERT_TRUE(a->read_until(ka, "\n"));
    ASSERT_TRUE(b->read_until(kb, "\n"));
    EXPECT_EQ(a->wait(), 0);
    EXPECT_EQ(b->wait(), 0);
    // Two different keys would mean that each process had made its own, leaving one of them with a
    // key that the store no longer uses.
    EXPECT_EQ(ka, kb) << "round " << round;
    env.set("VOSSEL_AUTH_PATH", folder.string());
    auto map = load_token_map_file();
    ASSERT_TRUE(map);
    // Both tokens have to be present. One is lost if a process writes back a map it read before
    // the other's write, or if a second new key empties the map.
    EXPECT_TRUE(find_identity_token(&*map, "https://auth.example", "ann")) << "round " << round;
    EXPECT_TRUE(find_identity_token(&*map, "https://auth.example", "bob")) << "round " << round;
  }
}

}  // namespace
}  // namespace vossel::auth
