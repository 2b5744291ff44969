// Where calls run: the one process-wide decision, settled in process at a
// program's start, the socket name rule, the FUSE-forced route without a
// service, and a route installed by a service link.

#include <cstdlib>
#include <fstream>

#include "client_fixture.hpp"
#include "vossel/client/delegation.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/service_link/service_call.hpp"

namespace vossel::client::test {
namespace {

TEST(ServiceSocketName, TakesOnlyASingleFileName) {
  const std::vector<std::pair<std::optional<std::string_view>, std::string>> cases = {
      {std::nullopt, "vossel_service"}, {"", "vossel_service"},       {"   ", "vossel_service"},
      {"a/b", "vossel_service"},        {"a\\b", "vossel_service"},   {".", "vossel_service"},
      {"..", "vossel_service"},         {"mine.sock", "mine.sock"},   {"  mine  ", "mine"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(service_socket_name_of(value), expected);
}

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

}  // namespace
}  // namespace vossel::client::test
