// Where calls run: the one process-wide decision, settled in process at a
// program's start, the FUSE-forced route with and without a running service,
// the hand-over of a call to the stand-in service, and a route installed in
// place of the link's.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "client_fixture.hpp"
#include "link_fixture.hpp"
#include "vossel/client/auth.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/delegation.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/service_link/event_catalogue.hpp"
#include "vossel/service_link/reply_messages.hpp"
#include "vossel/service_link/service_call.hpp"

namespace vossel::client::test {
namespace {

// The client's synchronous decision and the service link's asynchronous one
// are one value: whichever answers first, the other reads it.
TEST(ServiceDecision, TheClientAndTheServiceLinkShareOneAnswer) {
  const bool answer = use_service_process_sync();
  EXPECT_EQ(cached_service_decision(), std::optional<bool>(answer));
  EXPECT_EQ(service_link::service_decision_cell().decided(), std::optional<bool>(answer));
}

// What a program's start-up leaves, in a fresh process (the decision is kept
// for a process's life): the answer "in process" although the user's
// variable asks for the service, and the user's variable as it was. Exit
// codes name the check that failed.
[[noreturn]] void settle_in_a_fresh_process(const std::optional<std::string>& users_value,
                                            const std::string& global_folder) {
  ::setenv("VOSSEL_GLOBAL_PATH", global_folder.c_str(), 1);
  if (users_value)
    ::setenv("VOSSEL_USE_SERVICE", users_value->c_str(), 1);
  else
    ::unsetenv("VOSSEL_USE_SERVICE");
  if (cached_service_decision()) std::_Exit(2);
  if (!settle_in_process_for_this_process()) std::_Exit(3);
  const char* after = std::getenv("VOSSEL_USE_SERVICE");
  if (users_value ? (after == nullptr || *users_value != after) : after != nullptr) std::_Exit(4);
  if (cached_service_decision() != std::optional<bool>(false)) std::_Exit(5);
  if (service_link::service_decision_cell().decided() != std::optional<bool>(false)) std::_Exit(6);
  if (use_service_process_sync()) std::_Exit(7);
  std::_Exit(0);
}

TEST(ServiceDecision, StartUpSettlesInProcessAndPutsTheUsersValueBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vossel::testing::TempDir dir;
  // A global configuration that asks for the service by default.
  fs::create_directories(dir / "automatic" / "config");
  std::ofstream(dir / "automatic" / "config" / "config.toml") << "[service]\nuse_automatically = true\n";
  struct Case {
    std::optional<std::string> users_value;
    std::string global_folder;
  };
  const std::vector<Case> cases = {
      {"1", "plain"}, {" yes ", "plain"}, {std::nullopt, "automatic"}, {"", "automatic"}, {"0", "automatic"}};
  for (const Case& c : cases) {
    EXPECT_EXIT(settle_in_a_fresh_process(c.users_value, (dir / c.global_folder).string()),
                ::testing::ExitedWithCode(0), "")
        << "VOSSEL_USE_SERVICE=" << c.users_value.value_or("(unset)") << " with the " << c.global_folder
        << " configuration";
  }
}

using Delegation = ClientFixture;

void mark_fuse(const fs::path& work) {
  std::ofstream out(work / ".vossel" / "config.toml", std::ios::app);
  out << "\n[vfs]\nvfs_type = \"Fuse\"\n";
}

TEST_F(Delegation, AFuseInstanceWithoutAServiceFailsWithStatus32AndRunsNothing) {
  service_link::test::LinkEnvironment link;  // an empty per-user folder: nobody listens
  const fs::path work = dir / "work";
  create_repository(work);
  mark_fuse(work);
  EXPECT_TRUE(repository_config_requires_service(local_globals(work)));
  EXPECT_FALSE(repository_config_requires_service(local_globals(dir / "elsewhere")));
  const Ran ran = run([&](VosselEventCallback cb) { return revision::history(local_globals(work), {}, cb); });
  EXPECT_EQ(ran.status, kStatusServiceUnavailable);
  EXPECT_EQ(ran.message(),
            "Vossel service unavailable: This instance is served through a FUSE mount only the Vossel service may "
            "use, and no service is running");
  EXPECT_EQ(ran.events.size(), 1u);

  const Ran create = run([&](VosselEventCallback cb) {
    return repository::create(local_globals(dir / "fresh"),
                              repository::VosselRepositoryCreateArgs{.vfs = repository::VosselVfs::Fuse}, cb);
  });
  EXPECT_EQ(create.status, kStatusServiceUnavailable);
  EXPECT_EQ(create.message(),
            "Vossel service unavailable: A FUSE instance is created and mounted by the Vossel service, and no "
            "service is running");
  EXPECT_FALSE(fs::exists(dir / "fresh" / ".vossel"));
}

// The check runs before every call: a configuration file that is no plain
// file (a named pipe nobody writes to, a folder) answers at once, as the
// repository's own open would read it.
TEST_F(Delegation, AConfigurationThatIsNoPlainFileForcesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"pipe", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& file) { fs::create_directories(file); }},
  };
  for (const Case& c : cases) {
    const fs::path work = dir / c.name;
    create_repository(work);
    const fs::path file = work / ".vossel" / "config.toml";
    fs::remove(file);
    c.make(file);
    EXPECT_FALSE(repository_config_requires_service(local_globals(work))) << c.name;
  }
}

TEST_F(Delegation, AnInstalledRouteTakesTheForcedCallWithItsRecord) {
  const fs::path work = dir / "work";
  create_repository(work);
  mark_fuse(work);
  ServiceCall seen;
  install_service_route([&](const ServiceCall& call, const VosselEventCallback& callback, std::string&) {
    seen = call;
    VosselCallResult done;
    callback(VosselEvent{kCompletionEventKind, std::any(done)});
    return std::optional<std::int32_t>(0);
  });
  VosselGlobals globals = local_globals("work");
  globals.working_directory = dir.path().string();
  const Ran ran = run([&](VosselEventCallback cb) {
    return revision::history(globals, revision::VosselRevisionHistoryArgs{.length = 3}, cb);
  });
  install_service_route(nullptr);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(seen.span_name, "vossel::revision::history");
  EXPECT_EQ(seen.service_number, 91u);
  EXPECT_TRUE(seen.forced);
  EXPECT_EQ(seen.globals.path, work.string());
  const auto* args = std::any_cast<revision::VosselRevisionHistoryArgs>(&seen.arguments);
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(args->length, 3u);
}

// Runs in `folder` until its end, then goes back where it was.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

// The service reads texts as UTF-8: a current folder whose name is not is
// handed over with the ill-formed bytes replaced, not as they are.
TEST_F(Delegation, AnEmptyWorkingDirectoryIsTheCurrentOneAsText) {
  const fs::path work = dir / "work";
  create_repository(work);
  mark_fuse(work);
  const fs::path odd = dir / "odd-\xff-name";
  fs::create_directories(odd);
  ServiceCall seen;
  install_service_route([&](const ServiceCall& call, const VosselEventCallback& callback, std::string&) {
    seen = call;
    callback(VosselEvent{kCompletionEventKind, std::any(VosselCallResult{})});
    return std::optional<std::int32_t>(0);
  });
  Ran ran;
  {
    InFolder here(odd);
    ran = run([&](VosselEventCallback cb) { return revision::history(local_globals(work), {}, cb); });
  }
  install_service_route(nullptr);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(seen.globals.working_directory, (dir / "odd-\xEF\xBF\xBD-name").string());
}

// Only a call that names a repository is forced: one with an empty path
// (the identity lookup names none) runs where the decision puts it, even from
// inside a FUSE instance, whose in-process open then refuses it; "." names
// the instance and goes to the service.
TEST_F(Delegation, ACallNamingNoRepositoryIsNotForcedByTheCurrentFolder) {
  env.set("VOSSEL_AUTH_PATH", (dir / "auth").string());
  const fs::path work = dir / "work";
  create_repository(work);
  mark_fuse(work);
  bool forced = false;
  install_service_route([&](const ServiceCall& call, const VosselEventCallback& callback, std::string&) {
    forced = call.forced;
    callback(VosselEvent{kCompletionEventKind, std::any(VosselCallResult{})});
    return std::optional<std::int32_t>(0);
  });
  struct Case {
    const char* name;
    std::function<VosselCall(VosselEventCallback)> start;
    bool forced;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"identity lookup", [&](VosselEventCallback cb) { return auth::lookup_remote_identities(globals_for(""), 0, cb); },
       false, true},
      {"history of the empty path", [&](VosselEventCallback cb) { return revision::history(local_globals(""), {}, cb); },
       false, false},
      {"history of \".\"", [&](VosselEventCallback cb) { return revision::history(local_globals("."), {}, cb); },
       true, true},
  };
  for (const Case& c : cases) {
    forced = false;
    Ran ran;
    {
      InFolder here(work);
      ran = run(c.start);
    }
    EXPECT_EQ(ran.status == 0, c.ok) << c.name << ": " << ran.message();
    EXPECT_EQ(forced, c.forced) << c.name;
  }
  install_service_route(nullptr);
}

namespace sl = ::vossel::service_link;

// The link's record of a service event the callback received.
const sl::VosselEvent& wire(const VosselEvent& event) {
  static const sl::VosselEvent none;
  const auto* payload = event.payload_as<sl::VosselEvent>();
  return payload ? *payload : none;
}

// Starts the stand-in service the way the link does and leaves it listening
// for `calls` more connections (the link waits until it accepts).
void start_stand_in(service_link::test::LinkEnvironment& link, int calls) {
  link.set("VOSSEL_STAND_IN_CALLS", std::to_string(calls + 1));
  auto connected = service_link::test::run_on_engine(sl::connect_or_start_service());
  ASSERT_TRUE(connected) << sl::display_call_error(connected.error());
  connected->reset();  // the stand-in serves nothing on it and takes the next
}

// A forced call with the service running: nothing runs here; the caller
// gets the service's events in order (the stand-in echoes the request: the
// working directory, the caller's own when the globals name none, then the
// environment, the repository path and the call), then one completion with
// the service's status.
TEST_F(Delegation, AForcedCallIsHandedToTheRunningService) {
  service_link::test::LinkEnvironment link;
  link.set("VOSSEL_STAND_IN_RESULT", std::string("17"));
  const fs::path work = dir / "work";
  create_repository(work);
  mark_fuse(work);
  struct Case {
    const char* name;
    std::function<VosselCall(VosselEventCallback)> start;
    fs::path working_directory;
    fs::path repository;
    std::uint32_t number;
    const char* call;
  };
  VosselGlobals relative = local_globals("work");
  relative.working_directory = dir.path().string();
  const std::vector<Case> cases = {
      {"history of a FUSE instance",
       [&](VosselEventCallback cb) {
         return revision::history(relative, revision::VosselRevisionHistoryArgs{.length = 3}, cb);
       },
       dir.path(), work, 91, "RevisionHistory"},
      {"a clone asking for FUSE",
       [&](VosselEventCallback cb) {
         return repository::clone(
             local_globals(dir / "clone"),
             repository::VosselRepositoryCloneArgs{.repository_url = "grpc://127.0.0.1:9/demo",
                                                   .vfs = repository::VosselVfs::Fuse},
             cb);
       },
       fs::current_path(), dir / "clone", 66, "RepositoryClone"},
  };
  start_stand_in(link, static_cast<int>(cases.size()));
  for (const Case& c : cases) {
    const Ran ran = run(c.start);
    EXPECT_EQ(ran.status, 17) << c.name;
    ASSERT_EQ(ran.kinds(), (std::vector<std::uint32_t>{6, 10, 197, kCompletionEventKind})) << c.name;
    EXPECT_EQ(wire(ran.events[0]).fields.at(0).as_text(), c.working_directory.string())
        << c.name << ": working directory";
    const auto& echo = wire(ran.events[1]).fields;
    ASSERT_EQ(echo.size(), 6u) << c.name;
    EXPECT_EQ(echo[3].as_text(), c.repository.string()) << c.name;
    EXPECT_EQ(echo[4].as_number(), c.number) << c.name;
    EXPECT_EQ(echo[5].as_text(), c.call) << c.name;
    EXPECT_EQ(ran.completion().status, 17) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "clone" / ".vossel")) << "the clone ran in the service only";
}

// The link's own failure after the hand-over ends the call: the link's text
// event, then the caller's completion with the link's status and message.
TEST_F(Delegation, AServiceThatDropsTheCallEndsItWithTheLinksFailure) {
  service_link::test::LinkEnvironment link;
  link.set("VOSSEL_STAND_IN_MODE", std::string("close-early"));
  const fs::path work = dir / "work";
  create_repository(work);
  mark_fuse(work);
  start_stand_in(link, 1);
  const Ran ran = run([&](VosselEventCallback cb) { return revision::history(local_globals(work), {}, cb); });
  EXPECT_EQ(ran.status, -1);
  EXPECT_EQ(ran.kinds(), (std::vector<std::uint32_t>{6, sl::kLogMessageKind, kCompletionEventKind}));
  EXPECT_EQ(ran.message(), "Vossel service closed connection without sending a result");
  EXPECT_FALSE(ran.completion().trace.empty());
}

// The process's answer "use the service" (a fresh process: the answer is
// kept for a process's life) sends an ordinary call to the service, started
// by the link when none runs, and so the sign-in flow's two calls, each
// under its own request, which names no repository path. The codes name the
// check that failed.
int reached_as(EventLog& log, std::int32_t status, std::string_view name, std::string_view path) {
  const auto events = log.take();
  if (status != 0) return 1;
  if (events.size() != 4 || events[1].kind != 10) return 2;
  if (wire(events[1]).fields.at(5).as_text() != name) return 3;
  const auto* done = completion_of(events.back());
  if (done == nullptr || done->status != 0) return 4;
  if (wire(events[1]).fields.at(3).as_text() != path) return 5;
  return 0;
}

int delegated_checks(const fs::path& work) {
  service_link::test::LinkEnvironment link;
  link.set("VOSSEL_USE_SERVICE", std::string("1"));
  link.set("VOSSEL_STAND_IN_CALLS", std::string("3"));
  if (!use_service_process_sync()) return 2;
  EventLog listed;
  const std::int32_t list =
      branch::list(globals_for(work.string()), branch::VosselBranchListArgs{}, listed.callback()).wait();
  if (const int failed = reached_as(listed, list, "BranchList", work.string())) return 10 + failed;
  EventLog looked;
  const std::int32_t lookup = auth::lookup_remote_identities(globals_for(""), 0, looked.callback()).wait();
  if (const int failed = reached_as(looked, lookup, "AuthCheck", "")) return 20 + failed;
  EventLog signed_in;
  const std::int32_t sign_in =
      auth::sign_in_to_remote(globals_for(""), "vossels://127.0.0.1:1/r", signed_in.callback()).wait();
  if (const int failed = reached_as(signed_in, sign_in, "AuthLogin", "")) return 30 + failed;
  return 0;
}

// The stand-in's folder goes with the checks' end, before the exit.
[[noreturn]] void delegate_in_a_fresh_process(const fs::path& work) { std::_Exit(delegated_checks(work)); }

TEST_F(Delegation, TheAnswerUseTheServiceHandsCallsAndTheSignInFlowOver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No engine call before the fresh process decides; and no repository nor
  // server: the calls could only succeed in the service.
  EXPECT_EXIT(delegate_in_a_fresh_process(dir / "work"), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vossel::client::test
