// The shape every call shares, seen through the public interface: the
// completion event last, the status equal to it, calls without callback,
// path resolution, the metadata-folder check and the argument records'
// printed forms.

#include <thread>

#include "call_context.hpp"
#include "client_fixture.hpp"
#include "client_frame.hpp"
#include "vossel/base/context_settings.hpp"
#include "vossel/interface/process_setup.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/base/relay_log.hpp"
#include "vossel/error_set/dyn_error.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::client::test {
namespace {

using CallFrame = ClientFixture;

TEST_F(CallFrame, APathOutsideAnyRepositoryEndsWithStatusFourAsTheOnlyEvent) {
  const fs::path plain = dir / "plain";
  fs::create_directories(plain);
  const Ran ran = run([&](VosselEventCallback cb) {
    return revision::history(local_globals(plain), revision::VosselRevisionHistoryArgs{}, cb);
  });
  EXPECT_EQ(ran.status, kStatusInvalidPath);
  ASSERT_EQ(ran.events.size(), 1u);
  EXPECT_EQ(ran.message(), "invalid path: " + plain.string());
  EXPECT_EQ(ran.completion().trace.size(), 1u);
}

TEST_F(CallFrame, ARelativePathResolvesAgainstTheGivenWorkingDirectory) {
  create_repository(dir / "work");
  VosselGlobals globals = local_globals("work");
  globals.working_directory = dir.path().string();
  const Ran ran = run([&](VosselEventCallback cb) {
    return repository::status_read_only(globals, repository::VosselRepositoryStatusArgs{}, cb);
  });
  EXPECT_EQ(ran.status, 0) << ran.message();
  EXPECT_EQ(ran.count(153), 1u);
  EXPECT_EQ(ran.events.back().kind, kCompletionEventKind);

  // Without a working directory the process's folder is the base: "work" is
  // not a repository there.
  const Ran elsewhere = run([&](VosselEventCallback cb) {
    return repository::status_read_only(local_globals("work-that-is-not-here"), {}, cb);
  });
  EXPECT_EQ(elsewhere.status, kStatusInvalidPath);
  EXPECT_EQ(elsewhere.message(), "invalid path: " + (fs::current_path() / "work-that-is-not-here").string());
}

// A relative path with no working directory, from a current directory that
// has been removed: the call fails with the failure to read that folder, not
// with a path check on the unresolved text; a creation names what it was
// resolving.
TEST_F(CallFrame, ARelativePathFromARemovedCurrentDirectoryFailsWithThatError) {
  struct Case {
    const char* name;
    std::function<VosselCall(VosselEventCallback)> start;
    std::string context;
  };
  const std::vector<Case> cases = {
      {"status",
       [&](VosselEventCallback cb) {
         return repository::status_read_only(local_globals("work"), repository::VosselRepositoryStatusArgs{}, cb);
       },
       ""},
      {"create",
       [&](VosselEventCallback cb) {
         return repository::create(local_globals("work"), repository::VosselRepositoryCreateArgs{}, cb);
       },
       "resolving repository path: "},
  };
  const fs::path before = fs::current_path();
  for (const Case& c : cases) {
    const fs::path gone = dir / "gone";
    fs::create_directories(gone);
    fs::current_path(gone);
    fs::remove(gone);
    std::error_code unreadable;
    (void)fs::current_path(unreadable);
    const Ran ran = run(c.start);
    fs::current_path(before);
    ASSERT_TRUE(unreadable) << "this system reads a removed current directory";
    EXPECT_EQ(ran.status, -1) << c.name;
    EXPECT_EQ(ran.message(), c.context + error_set::make_io_error(unreadable)->display()) << c.name;
    EXPECT_EQ(ran.events.back().kind, kCompletionEventKind) << c.name;
  }
}

// A failed call leaves one relay record, at the relay's level, whether its
// failure came from the engine frame inside it (an unknown revision) or from
// the call's own preparation (no repository at the path).
TEST_F(CallFrame, AFailedCallIsLoggedOnceAtTheRelay) {
  create_repository(dir / "work");
  struct Case {
    const char* name;
    fs::path path;
  };
  const Case cases[] = {{"failing body", dir / "work"}, {"no repository", dir / "nowhere"}};
  for (const Case& c : cases) {
    vossel::testing::LogCapture log(base::kLogTrace, std::string(base::kRelayLogTarget));
    const Ran ran = run([&](VosselEventCallback cb) {
      revision::VosselRevisionInfoArgs args;
      args.revision = std::string(64, 'a');
      return revision::info(local_globals(c.path), args, cb);
    });
    ASSERT_NE(ran.status, 0) << c.name;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, base::kRelayLogLevel) << c.name;
    EXPECT_TRUE(lines[0].message.starts_with(ran.message() + "\n  at ")) << c.name << ": " << lines[0].message;
  }
}

TEST_F(CallFrame, ACallWithoutCallbackRunsAndResolvesWithItsStatus) {
  create_repository(dir / "work");
  vossel::testing::write_file(dir / "work" / "a.txt", "alpha");
  VosselCall staged = file::stage(local_globals(dir / "work"), file::VosselFileStageArgs{{(dir / "work").string()}, 1, 0},
                                   std::nullopt);
  EXPECT_EQ(staged.wait(), 0);
  VosselCall missing = revision::history(local_globals(dir / "nowhere"), {}, std::nullopt);
  EXPECT_EQ(missing.wait(), kStatusInvalidPath);
}

// A body that throws still ends its call the usual way: one completion
// event, last, with status -1 and the exception's text.
TEST_F(CallFrame, ABodyThatThrowsEndsWithAFailedCompletionEvent) {
  const Ran ran = run([&](VosselEventCallback cb) {
    detail::CallPlan plan{.span = "vossel::test::throwing", .road = detail::Road::RepositoryLess, .delegated = false,
                          .arguments = {}, .args_debug = {}};
    detail::CallBody body = [](fs::path) -> asio::awaitable<detail::Outcome> {
      throw std::runtime_error("thrown inside the body");
      co_return detail::Outcome{};
    };
    return detail::start_call(std::move(plan), local_globals(dir.path()), cb, std::move(body));
  });
  EXPECT_EQ(ran.status, -1);
  ASSERT_EQ(ran.kinds(), std::vector<std::uint32_t>{kCompletionEventKind});
  EXPECT_EQ(ran.completion().status, -1);
  EXPECT_EQ(ran.message(), "thrown inside the body");
}

// The call's answer comes only after its callback returned for the
// completion event and the relay let go of the callback (what it captured
// may be freed by the caller at once); many rounds, since the two ends race.
TEST_F(CallFrame, TheAnswerWaitsForTheCompletionsDeliveryAndTheCallbacksRelease) {
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint32_t> kinds;  // the relay's alone until the answer
    auto held = std::make_shared<int>(round);
    const std::weak_ptr<int> watched = held;
    VosselCall call = revision::history(local_globals(dir / "nowhere"), {},
                                        VosselEventCallback([&kinds, held = std::move(held)](const VosselEvent& event) {
                                          kinds.push_back(event.kind);
                                        }));
    ASSERT_EQ(call.wait(), kStatusInvalidPath) << "round " << round;
    ASSERT_TRUE(watched.expired()) << "round " << round;
    ASSERT_EQ(kinds, std::vector<std::uint32_t>{kCompletionEventKind}) << "round " << round;
  }
}

// Every reach of the merge abort (a named link, links ignored, all links)
// runs the engine's abort, which finds no merge in progress here.
TEST_F(CallFrame, EveryReachOfTheMergeAbortRunsTheEnginesAbort) {
  create_repository(dir / "work");
  const fs::path work = dir / "work";
  const branch::VosselBranchMergeAbortArgs reaches[] = {{.link = "lib", .ignore_links = 0},
                                                {.link = "lib", .ignore_links = 1},
                                                {.link = "", .ignore_links = 0}};
  for (const auto& args : reaches) {
    SCOPED_TRACE(args.debug());
    const Ran ran = run([&](auto cb) { return branch::merge_abort(local_globals(work), args, cb); });
    EXPECT_NE(ran.status, kStatusNotSupported);
    EXPECT_NE(ran.status, 0);
    EXPECT_NE(ran.message().find("No merge is in progress"), std::string::npos) << ran.message();
  }
}

// Cancelling asks only the work that can stop early to stop: a commit runs
// to its end and its call resolves with its real status.
TEST_F(CallFrame, ACancelledCallThatCannotStopRunsToItsEndWithItsRealStatus) {
  const fs::path work = dir / "work";
  create_repository(work);
  vossel::testing::write_file(work / "kept.txt", "kept");
  const Ran staged = run([&](VosselEventCallback cb) {
    return file::stage(local_globals(work), file::VosselFileStageArgs{{work.string()}, 1, 0}, cb);
  });
  ASSERT_EQ(staged.status, 0) << staged.message();
  const Ran committed = run([&](VosselEventCallback cb) {
    VosselCall call = revision::commit(local_globals(work), revision::VosselRevisionCommitArgs{.message = "kept"}, cb);
    call.cancel();
    call.cancel();  // a second cancel changes nothing
    return call;
  });
  EXPECT_EQ(committed.status, 0) << committed.message();
  EXPECT_EQ(committed.count(161), 1u) << "the commit stopped before it stored its revision";
}

TEST(CallRecords, PrintEveryFieldByNameAndRedactCredentials) {
  VosselGlobals globals = globals_for("/w", "me");
  globals.supplied_credential_1 = "secret-token";
  const std::string text = globals.debug();
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  EXPECT_NE(text.find("supplied_credential_1: [REDACTED]"), std::string::npos);
  EXPECT_NE(text.find("supplied_credential_2: \"\""), std::string::npos);
  EXPECT_EQ(text.rfind("VosselGlobals { path: \"/w\", working_directory: \"\", call_id: \"\", identity: \"me\"", 0), 0u);

  revision::VosselRevisionCommitWithMetadataArgs args{"m\xff", {"k"}, {"v"}, {5, 255, 9}};
  EXPECT_EQ(args.debug(), "VosselRevisionCommitWithMetadataArgs { message: \"m\xEF\xBF\xBD\", keys: [\"k\"], "
                          "values: [\"v\"], formats: [Numeric, Binary, Unknown(9)] }");
  revision::VosselRevisionCommitArgs many;
  many.link_paths.assign(17, "p");
  EXPECT_NE(many.debug().find("link_paths: [17 items...]"), std::string::npos);
}

// Two calls prepared on one thread, without and with its global override:
// the first reads the environment, the second the override's texts (a text
// the override leaves absent still comes from the environment); the
// override is read at preparation, so clearing it later changes nothing.
TEST(CallContext, AThreadsGlobalOverrideReachesTheCallsPreparedOnIt) {
  vossel::testing::EnvGuard env;
  env.set("VOSSEL_GLOBAL_PATH", "/env/global");
  env.set("VOSSEL_AUTH_PATH", "/env/auth");
  env.set("VOSSEL_AUTH_STORE", "/env/store");
  vossel::interface::ensure_engine_process_setup();
  auto settings_in = [](const std::shared_ptr<storage::ExecutionContext>& context) {
    storage::ExecutionContextScope scope(context);
    std::vector<std::string> out;
    for (auto name : {base::kGlobalPathSetting, base::kAuthPathSetting, base::kAuthStoreSetting})
      out.push_back(base::lookup_execution_context_value(name).value_or("<none>"));
    return out;
  };
  const VosselGlobals globals = globals_for("/x");
  auto plain = std::make_shared<storage::ExecutionContext>();
  detail::prepare_call_context(*plain, globals);
  set_thread_global_override(VosselGlobalOverride{"/override/global", std::nullopt, "/override/store"});
  auto overridden = std::make_shared<storage::ExecutionContext>();
  detail::prepare_call_context(*overridden, globals);
  set_thread_global_override(std::nullopt);
  EXPECT_EQ(settings_in(plain), (std::vector<std::string>{"/env/global", "/env/auth", "/env/store"}));
  EXPECT_EQ(settings_in(overridden), (std::vector<std::string>{"/override/global", "/env/auth", "/override/store"}));
  // Another thread has no override of its own.
  std::optional<VosselGlobalOverride> seen_elsewhere{VosselGlobalOverride{}};
  set_thread_global_override(VosselGlobalOverride{"/here", {}, {}});
  std::thread([&] { seen_elsewhere = thread_global_override(); }).join();
  set_thread_global_override(std::nullopt);
  EXPECT_FALSE(seen_elsewhere);
  detail::forget_call_id(plain.get());
  detail::forget_call_id(overridden.get());
}

TEST(CallContext, AnEmptyCallIdentifierBecomesANewVersionFourUuid) {
  EXPECT_EQ(detail::call_id_or_new("given"), "given");
  const std::string one = detail::call_id_or_new("");
  const std::string two = detail::call_id_or_new("");
  ASSERT_EQ(one.size(), 36u);
  EXPECT_EQ(one[14], '4');
  EXPECT_NE(one, two);
  for (char c : one) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << one;
}

}  // namespace
}  // namespace vossel::client::test
