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
  fs::create_directories(caller);
  const fs::path process_folder = fs::current_path();
  // The folder text is read lossily, as every text of a call.
  const std::vector<std::pair<std::string, std::string>> cases = {{"stores", "stores"},
                                                                  {"lossy\xFF", "lossy\xEF\xBF\xBD"}};
  int n = 0;
  for (const auto& [given, made] : cases) {
    const std::string name = "shared" + std::to_string(++n);
    const fs::path work = dir / name;
    fs::create_directories(work);
    VosselGlobals globals = globals_for(work.string(), "tester");
    globals.working_directory = caller.string();
    ASSERT_FALSE(fs::exists(process_folder / made));
    const Ran created = run([&](VosselEventCallback cb) {
      return repository::create(globals,
                                {.repository_url = host.host.grpcs_url() + "/" + name,
                                 .use_shared_store = repository::VosselUseSharedStore::Enabled,
                                 .shared_store_path = given},
                                cb);
    });
    ASSERT_EQ(created.status, 0) << given << ": " << created.message();
    EXPECT_TRUE(fs::is_directory(caller / made)) << given << ": no shared store below the call's working directory";
    EXPECT_FALSE(fs::exists(process_folder / made)) << given;
  }
}

}  // namespace
}  // namespace vossel::client::test
