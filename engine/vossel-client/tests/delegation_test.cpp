// Where calls run: the socket name rule, the FUSE-forced route without a
// service, and a route installed by a service link.

#include <fstream>

#include "client_fixture.hpp"
#include "vossel/client/delegation.hpp"
#include "vossel/client/revision.hpp"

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
