/*
 * Tests the helpers that commands lean on: logging around a command, keyed locks, directory and
 * touch helpers, user name resolution, argument texts, merge ancestors and git config reads. Much
 * of it works on the real system, with temporary directories, a named pipe, threads, environment
 * variables and the git program. Ancestor walks are scripted instead, so that their order and
 * failures can be set by hand.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "tw2/commands/cmd_log.hpp"
#include "tw2/commands/desktop_helpers.hpp"
#include "tw2/commands/key_locks.hpp"
#include "tw2/commands/vossel_identity.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/testing/temp_dir.hpp"
#include "vossel/testing/env_guard.hpp"

namespace tw2::commands {
namespace {

// A structured error quoting a name that is not UTF-8 reaches the caller as
// it is; writing its end record cannot throw it away.
TEST(CommandLog, AStructuredErrorWithBadBytesIsReturned) {
  // The byte 0xff cannot occur in UTF-8, so a plain dump of this value throws.
  const nlohmann::json error{{"message", "cannot read a\xff.psd"}, {"category", "internal"}};
  dispatch::CommandResult result;
  // The result is assigned inside the macro so that the checks below can look at the error that
  // came back.
  EXPECT_NO_THROW(result = with_command_log("read_file", [&]() -> dispatch::CommandResult { return std::unexpected(error); }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), error);
}

// Eight threads contend for one key while the main thread takes another. The table must let one
// holder in at a time and must drop its entries once nobody uses them.
TEST(KeyLocks, EqualKeysTakeTurnsAndTheTableEmpties) {
  KeyLockTable table;
  CommitFilesKey a{1, "x", {"p"}}, b{2, "x", {}};
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i)
    workers.emplace_back([&] {
      auto guard = table.lock_key(a);
      // With the guard working this is 1 for each worker; a second holder inside would make it 2
      // and show up in most.
      int now = ++inside;
      most = std::max(most.load(), now);
      std::this_thread::yield();
      --inside;
    });
  {
    auto other = table.lock_key(b);  // another key is never blocked by a's holders
    // Only the entry for b is sure to be there, as the workers may not have started or may be
    // done; hence a lower bound.
    EXPECT_GE(table.size(), 1u);
  }
  // Joined before the size is read, since a running worker could still hold an entry.
  for (auto& w : workers) w.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(table.size(), 0u);
}

TEST(DesktopHelpers, DirsTouchAndKeyedTokens) {
  tw2::testing::TempDir dir;
  auto made = ensure_dir_exists(dir.path() / "a" / "b", 7);
  ASSERT_TRUE(made);
  // The number passed in comes back as the second half of the result.
  EXPECT_EQ(made->second, 7);
  // A directory that already exists is a success too.
  EXPECT_TRUE(ensure_dir_exists(dir.path() / "a" / "b", 1));
  std::ofstream(dir.path() / "file") << "x";
  // A regular file stands in the way, so nothing can be created below it.
  EXPECT_FALSE(ensure_dir_exists(dir.path() / "file" / "below", 0));
  // A path the file system cannot even look up is the error, not a throw.
  auto too_long = ensure_dir_exists(dir.path() / std::string(300, 'n') / "below", 0);
  ASSERT_FALSE(too_long);
  // A single name of 300 characters is over the 255-byte limit of common file systems.
  EXPECT_EQ(too_long.error(), std::errc::filename_too_long);
  // Touching a missing file must not create it.
  touch_file(dir.path(), "missing");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  // A pipe without a reader is left alone rather than waited on.
  const auto pipe = dir.path() / "frame.png";
  // Opening a pipe for writing normally blocks until a reader appears, which makes it a good probe
  // for a touch that waits.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Run on another thread so that a blocked touch fails the test instead of hanging it.
  auto touched = std::async(std::launch::async, [&] { touch_file(dir.path(), "frame.png"); });
  if (touched.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "touch_file waits on a pipe";
    // A non-blocking reader opens at once and releases the stuck writer. Without it the future
    // could not finish, and waiting for it would never end.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    touched.wait();
    if (reader >= 0) ::close(reader);
  }
  KeyedCancelSlot slot;
  auto first = keyed_cancel_token(slot, "k");
  // Asking again with the same key joins the running token and cancels nothing.
  auto again = keyed_cancel_token(slot, "k");
  EXPECT_FALSE(first.is_cancelled());
  auto other = keyed_cancel_token(slot, "j");
  // Moving the slot to key j cancels the token of k, seen here through the second copy.
  EXPECT_TRUE(again.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
}

// EnvGuard holds the variables this test changes. The cases go down the list of sources one at a
// time, from the configured name to the fixed one.
TEST(VosselIdentity, ConfiguredNameThenTheEnvironmentThenTw2) {
  vossel::testing::EnvGuard env;
  env.set("USERNAME", std::nullopt);
  env.set("USER", " bob ");
  EXPECT_EQ(resolve_vossel_user_name(" acc ", "  ada ").user_name, "ada");
  EXPECT_EQ(resolve_vossel_user_name(" acc ", "  ada ").account_user, "acc");
  // A configured name of spaces is skipped, and the value of USER is trimmed.
  EXPECT_EQ(resolve_vossel_user_name(std::nullopt, "   ").user_name, "bob");
  env.set("USERNAME", "  ");
  // USER is still bob here, but the blank USERNAME ends the search first.
  EXPECT_EQ(resolve_vossel_user_name(std::nullopt, std::nullopt).user_name, "tw2");
  env.set("USERNAME", std::nullopt);
  env.set("USER", std::nullopt);
  EXPECT_EQ(resolve_vossel_user_name("  ", std::nullopt).user_name, "tw2");
  // A blank account name is reported as none, not as empty text.
  EXPECT_FALSE(resolve_vossel_user_name("  ", std::nullopt).account_user);
}

// Pins the exact wording of conversion errors, so a change of text in the readers shows up here.
TEST(ArgReaders, ConversionTexts) {
  using nlohmann::json;
  EXPECT_EQ(dispatch::describe_json_value(json(1.0)), "floating point `1.0`");
  EXPECT_EQ(dispatch::unit_variant(json::object({{"a", 1}, {"b", 2}}), {"a", "b"}).error(),
            "invalid value: map, expected map with a single key");
  // An object with one key and a null value names a variant, and the result is its index in the
  // list: b is 1.
  EXPECT_EQ(dispatch::unit_variant(json::object({{"b", nullptr}}), {"a", "b"}).value(), 1u);
  // The value beside the variant name must be null; the number 1 is refused.
  EXPECT_EQ(dispatch::unit_variant(json::object({{"b", 1}}), {"a", "b"}).error(), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(dispatch::unit_variant(json(3), {"a", "b", "c"}).error(), "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(dispatch::unit_variant(json("d"), {"a", "b", "c"}).error(), "unknown variant `d`, expected one of `a`, `b`, `c`");
  // The literal is split because b is a hex digit and would otherwise join the \xff escape. The
  // one bad byte becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(dispatch::lossy_text("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // A path is refused rather than repaired, since a replaced byte would name a different file.
  EXPECT_FALSE(dispatch::path_reply_text(std::filesystem::path("x\xfe")).has_value());
  EXPECT_EQ(dispatch::path_reply_text(std::filesystem::path("x\xfe")).error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tw2::commands

#include "tw2/commands/repo_reads.hpp"
#include "tw2/git/error_class.hpp"

namespace tw2::commands {
namespace {

// Stands in for a history walk: the revision in fail gives an error, the one in root an empty
// list, and others two records named after the revision, such as a-1 and a-2.
class ScriptedAncestors : public AncestorSource {
 public:
  std::expected<std::vector<AncestorRecord>, vcs::VcsError> ancestors_from(const std::string&, const std::string&,
                                                                           const std::string& revision,
                                                                           std::optional<std::uint32_t> limit) override {
    // Recorded before the failure check, so a walk that fails is counted as well.
    calls.emplace_back(revision, limit);
    if (revision == fail) return std::unexpected(vcs::VcsError::internal("walk failed at " + revision));
    if (revision == root) return std::vector<AncestorRecord>{};
    return std::vector<AncestorRecord>{{revision + "-1", nullptr}, {revision + "-2", nullptr}};
  }
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> calls;
  std::string fail;
  std::string root;  // a revision with no history behind it
};

TEST(MergeAncestors, FirstThenSecondAndTheFirstFailureStops) {
  ScriptedAncestors s;
  auto both = load_merge_parent_ancestors(s, "/r", "ada", "a", "b");
  ASSERT_TRUE(both);
  ASSERT_EQ(both->first.size(), 2u);
  EXPECT_EQ(both->first[1].revision_id, "a-2");
  ASSERT_EQ(both->second.size(), 2u);
  EXPECT_EQ(both->second[0].revision_id, "b-1");
  // Both walks carry the same limit of 500, first parent first.
  EXPECT_EQ(s.calls, (std::vector<std::pair<std::string, std::optional<std::uint32_t>>>{{"a", 500u}, {"b", 500u}}));
  s.calls.clear();
  s.fail = "a";
  EXPECT_EQ(load_merge_parent_ancestors(s, "/r", "ada", "a", "b").error().display(), "walk failed at a");
  // A failure on the first parent means the second is never asked.
  EXPECT_EQ(s.calls.size(), 1u);
  s.calls.clear();
  s.fail = "b";
  EXPECT_EQ(load_merge_parent_ancestors(s, "/r", "ada", "a", "b").error().display(), "walk failed at b");
  // Here the first walk succeeded and its result is given up for the second one's error.
  EXPECT_EQ(s.calls.size(), 2u);
  s.fail.clear();
  s.root = "b";
  auto empty_side = load_merge_parent_ancestors(s, "/r", "ada", "a", "b");
  ASSERT_TRUE(empty_side);
  EXPECT_EQ(empty_side->first.size(), 2u);
  EXPECT_TRUE(empty_side->second.empty());
}

// Runs the real git on a fresh repository, so it needs git on the path. The key goes from unset to
// valid, then a second key holds a value git cannot read as a boolean.
TEST(GitConfigRead, UnsetIsEmptySetIsAsPrintedAndFatalFails) {
  tw2::testing::TempDir dir;
  ASSERT_EQ(std::system(("git init -q '" + dir.path().string() + "'").c_str()), 0);
  auto handles = git::GitRunnerHandles::create(std::make_shared<const git::GitRunnerConfig>());
  vcs::CancellationToken cancel;
  // git exits with 1 here, which the read accepts as an empty answer.
  EXPECT_EQ(run_git_config_read(handles, dir.path(), {"--bool", "--get", "core.sparseCheckout"}, cancel).value(), "");
  ASSERT_EQ(std::system(("git -C '" + dir.path().string() + "' config core.sparseCheckout true").c_str()), 0);
  // A held repository lock does not make the read wait.
  auto held = std::unique_lock(*handles.repo_lock);
  // The lock stays held to the end of the test, so the later reads run under it too.
  EXPECT_EQ(run_git_config_read(handles, dir.path(), {"--bool", "--get", "core.sparseCheckout"}, cancel).value(), "true\n");
  // Writing the value succeeds, as git checks the type only when asked with --bool.
  ASSERT_EQ(std::system(("git -C '" + dir.path().string() + "' config core.bad notabool").c_str()), 0);
  auto fatal = run_git_config_read(handles, dir.path(), {"--bool", "--get", "core.bad"}, cancel);
  ASSERT_FALSE(fatal);
  auto* failed = std::get_if<vcs::vcs_errors::CommandFailed>(&fatal.error().value());
  ASSERT_TRUE(failed);
  // Exit code 128 is git's fatal error and is not among the accepted codes, so it comes through as
  // a failure.
  EXPECT_EQ(failed->exit_code, 128);
  EXPECT_NE(failed->stderr_text.find("core.bad"), std::string::npos) << failed->stderr_text;
  auto* kind = dynamic_cast<const git::GitErrorKind*>(failed->classification.get());
  ASSERT_TRUE(kind);
  // The class attached to the error must match a fresh classification of the same stderr text.
  EXPECT_EQ(*kind, git::classify_git_stderr(failed->stderr_text));
  vcs::CancellationToken cut;
  // Cancelled before the command starts, so the result is Cancelled even though the key can be
  // read.
  cut.cancel();
  auto cancelled = run_git_config_read(handles, dir.path(), {"--bool", "--get", "core.sparseCheckout"}, cut);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(std::holds_alternative<vcs::vcs_errors::Cancelled>(cancelled.error().value()));
}

}  // namespace
}  // namespace tw2::commands
