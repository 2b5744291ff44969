#pragma once
// Two working copies of one repository made on the loopback host: `a` is
// created there, `b` starts as a copy of it.

#include <filesystem>

#include "client_fixture.hpp"
#include "host_fixture.hpp"
#include "vossel/client/repository.hpp"

namespace vossel::client::test {

struct ServerCopies : ClientFixture {
  grpc::testing::HostFixture host;
  std::filesystem::path a = dir / "a";
  std::filesystem::path b = dir / "b";

  VosselGlobals online(const std::filesystem::path& work) const { return globals_for(work.string(), "tester"); }

  void SetUp() override {
    std::filesystem::create_directories(a);
    repository::VosselRepositoryCreateArgs args;
    args.repository_url = host.host.grpcs_url() + "/project";
    const Ran created = run([&](VosselEventCallback cb) { return repository::create(online(a), args, cb); });
    ASSERT_EQ(created.status, 0) << created.message();
    std::filesystem::copy(a, b, std::filesystem::copy_options::recursive);
  }
};

}  // namespace vossel::client::test
