// A repository made on the loopback host with a shared store in a relative
// folder: the folder lies below the call's working directory, as every other
// relative path of a call does, not below the process's.

#include "client_fixture.hpp"
#include "host_fixture.hpp"
#include "vossel/client/repository.hpp"

namespace vossel::client::test {
namespace {

struct CreateSharedStore : ClientFixture {
  grpc::testing::HostFixture host;
};

TEST_F(CreateSharedStore, ARelativeFolderLiesBelowTheCallsWorkingDirectory) {
  const fs::path caller = dir / "caller";
  const fs::path work = dir / "work";
  fs::create_directories(caller);
  fs::create_directories(work);
  VosselGlobals globals = globals_for(work.string(), "tester");
  globals.working_directory = caller.string();
  const fs::path process_folder = fs::current_path();
  ASSERT_FALSE(fs::exists(process_folder / "stores"));
  const Ran created = run([&](VosselEventCallback cb) {
    return repository::create(globals,
                              {.repository_url = host.host.grpcs_url() + "/shared",
                               .use_shared_store = repository::VosselUseSharedStore::Enabled,
                               .shared_store_path = "stores"},
                              cb);
  });
  ASSERT_EQ(created.status, 0) << created.message();
  EXPECT_TRUE(fs::is_directory(caller / "stores")) << "no shared store below the call's working directory";
  EXPECT_FALSE(fs::exists(process_folder / "stores"));
}

}  // namespace
}  // namespace vossel::client::test
