/*
 * Checks when a bare engine failure is turned into a message about signing in or reaching the
 * server, and when it passes unchanged. The fake queries give scripted answers and log the
 * addresses they are asked about, while a repository's config.toml in a temporary folder supplies
 * the remote address. Each coroutine is run to its end on a loop of its own, so the tests can
 * compare plain values.
 */
#include "tw2/vossel_service/sign_in_helpers.hpp"

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tw2/testing/temp_dir.hpp"
#include "tw2/vossel/call_failure.hpp"

namespace tw2::vossel_service {
namespace {

// Both queries write to the one list, so it shows how many questions were asked and with which
// address, but not which query asked first.
class FakeSignIn : public SignInQueries {
 public:
  bool stored = false;
  std::expected<bool, std::string> probe = true;
  std::vector<std::string> asked;
  asio::awaitable<std::optional<std::string>> stored_sign_in(std::string address) override {
    asked.push_back(address);
    co_return stored ? std::optional<std::string>("ann") : std::nullopt;
  }
  asio::awaitable<std::expected<bool, std::string>> probe_server_sign_in(std::string address) override {
    asked.push_back(address);
    co_return probe;
  }
};

template <class T>
T run_coroutine(asio::awaitable<T> a) {
  // run returns once the coroutine has finished, so get does not block. It rethrows an exception
  // that left the coroutine.
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

vcs::VcsError explain_now(SignInQueries& queries, const vcs::VcsError& failure, const std::filesystem::path& root) {
  // The optional gives co_spawn a result type that can be default-constructed, whatever VcsError
  // allows. The lambda is a named local because the coroutine reads its captures through it until
  // run_coroutine returns.
  auto wrapped = [&]() -> asio::awaitable<std::optional<vcs::VcsError>> {
    auto out = co_await explain_engine_failure(queries, failure, root);
    co_return out;
  };
  return *run_coroutine(wrapped());
}

TEST(SignInHelpers, ProblemMessages) {
  EXPECT_EQ(server_problem_message("h", false, SignInProbeResult::Yes), "Not signed in to Vossel at h. Sign in and try again.");
  // Without a stored sign-in, a failed probe counts like a yes; only a clear no blames the
  // connection. With a stored one, the loop below shows that the probe makes no difference.
  EXPECT_EQ(server_problem_message("h", false, SignInProbeResult::Failed),
            "Not signed in to Vossel at h. Sign in and try again.");
  EXPECT_EQ(server_problem_message("h", false, SignInProbeResult::No), "Could not reach the Vossel server at h.");
  for (auto probe : {SignInProbeResult::No, SignInProbeResult::Yes, SignInProbeResult::Failed})
    EXPECT_EQ(server_problem_message("h", true, probe), "Could not reach the Vossel server at h.");
}

TEST(SignInHelpers, BareFailuresAreExplainedOnlyWhereTheyApply) {
  tw2::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / ".vossel");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // file is read.
  std::ofstream(dir.path() / ".vossel" / "config.toml") << "remote_url = \"grpcs://h.example:443\"\n";
  struct Case {
    const char* name;
    std::int32_t status;
    bool stored;
    std::expected<bool, std::string> probe;
    std::optional<std::string> message;  // none: unchanged
  };
  const std::string not_signed_in = "Not signed in to Vossel at h.example. Sign in and try again.";
  const std::string unreachable = "Could not reach the Vossel server at h.example.";
  // Status 28 shows that the status alone does not decide: with nothing stored and a failed probe
  // it reads as not signed in, with a stored sign-in as unreachable. Statuses 41 and 7 keep their
  // bare text.
  const Case cases[] = {
      {"not signed in, provider declared", 16, false, true, not_signed_in},
      {"not signed in, probe failed", 28, false, std::unexpected(std::string("x")), not_signed_in},
      {"signed in, disconnected", 28, true, true, unreachable},
      {"no provider, overloaded", 31, false, false, unreachable},
      {"signed in, refused for another reason", 41, true, true, std::nullopt},
      {"no provider, other status", 7, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeSignIn queries;
    queries.stored = c.stored;
    queries.probe = c.probe;
    const vcs::VcsError bare = vossel::last_event_message_or_code({}, c.status);
    const vcs::VcsError out = explain_now(queries, bare, dir.path());
    const auto* failed = out.get_if<vcs::vcs_errors::CommandFailed>();
    ASSERT_NE(failed, nullptr) << c.name;
    EXPECT_EQ(failed->exit_code, c.status) << c.name;
    const std::string bare_text = bare.get_if<vcs::vcs_errors::CommandFailed>()->classification->display_text();
    ASSERT_NE(failed->classification, nullptr) << c.name;
    EXPECT_EQ(failed->classification->display_text(), c.message.value_or(bare_text)) << c.name;
    EXPECT_EQ(failed->stderr_text, c.message.value_or(bare_text)) << c.name;
    EXPECT_EQ(out.code(), bare.code()) << c.name;
    // Both queries are asked once even where the failure ends up unchanged. They get the full
    // configured address, while the message names only h.example, without scheme and port.
    EXPECT_EQ(queries.asked, (std::vector<std::string>{"grpcs://h.example:443", "grpcs://h.example:443"})) << c.name;
  }
}

TEST(SignInHelpers, OtherFailuresAndReposWithoutRemotePassUnchanged) {
  tw2::testing::TempDir dir;
  FakeSignIn queries;
  // The folder has no config.toml, so there is no address to ask about and the error comes back as
  // it was. The internal error below only mentions a status in its text, and it is left alone too.
  const vcs::VcsError bare = vossel::last_event_message_or_code({}, 28);
  EXPECT_EQ(explain_now(queries, bare, dir.path()).display(), bare.display());
  const vcs::VcsError plain = vcs::VcsError::internal("vossel op failed (status 28)");
  EXPECT_EQ(explain_now(queries, plain, dir.path()).display(), plain.display());
  EXPECT_TRUE(queries.asked.empty());

  VosselService service(std::make_shared<VosselState>(dir.path()), nullptr);
  auto ok = run_coroutine(explain_operation_result<int>(queries, service, 5));
  EXPECT_EQ(ok, 5);
  // Nothing is stored while the probe would say true, so an answer of false shows that the poll
  // does not rest on the probe.
  EXPECT_TRUE(run_coroutine(poll_tw2_auth_login(queries, "x")) == false);
}

}  // namespace
}  // namespace tw2::vossel_service
