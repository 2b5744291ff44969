// How large an answer the lock and admin clients take: the lock service's
// lists up to 32 MiB, the admin service gRPC's usual 4 MiB. An answer over
// the limit fails as Oversized on its first request; it is not resent as if
// the server had asked to slow down.

#include <gtest/gtest.h>

#include "admin.pb.h"
#include "host_fixture.hpp"
#include "lock.pb.h"
#include "storage_fixture.hpp"
#include "vossel/grpc/lock_client.hpp"

namespace vossel::grpc {
namespace answer_size_limits_test {

using vossel::testing::run_await;

constexpr std::size_t kLockLimit = 33554432;
constexpr std::size_t kAdminLimit = 4194304;

// A StatusResponse of exactly `size` bytes: one lock whose owner fills it
// (field tags and two four-byte lengths take 10 bytes).
std::string status_answer_of_size(std::size_t size) {
  ::kvt::lock::StatusResponse response;
  response.add_locks()->set_owner(std::string(size - 10, 'o'));
  EXPECT_EQ(response.ByteSizeLong(), size);
  return response.SerializeAsString();
}

// An ObliterateResponse of exactly `size` bytes (at least 2 MiB): one field
// the client does not know, a tag and a four-byte length before its bytes.
std::string obliterate_answer_of_size(std::size_t size) {
  const std::size_t body = size - 5;
  std::string out;
  out.push_back(static_cast<char>(0x2a));  // field 5, length-delimited
  std::size_t v = body;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  out.push_back(static_cast<char>(v));
  out.append(body, 'x');
  EXPECT_EQ(out.size(), size);
  ::kvt::rpc::ObliterateResponse parsed;
  EXPECT_TRUE(parsed.ParseFromString(out));
  return out;
}

ServiceClientOptions options_for(const std::string& url, std::string service) {
  storage::Id16 repository{};
  repository[0] = 0x5a;
  return ServiceClientOptions{url, repository, "server", std::move(service), false, {}};
}

TEST(AnswerSizeLimits, LockAnswersUpTo32MiBAreTakenLargerOnesAreOversized) {
  testing::HostFixture fixture;
  auto client = run_await(connect_lock_client(options_for(fixture.host.grpcs_url(), "lock")));
  ASSERT_TRUE(client) << client.error().display();
  const std::vector<LockResource> none;

  fixture.host.grpc_fault({{"method", "Status"}, {"code", 0}, {"answer_hex", testing::hex_of(status_answer_of_size(kLockLimit))}});
  auto taken = run_await((*client)->status(none));
  ASSERT_TRUE(taken) << taken.error().display();
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ((*taken)[0].owner.size(), kLockLimit - 10);

  fixture.host.grpc_fault(
      {{"method", "Status"}, {"code", 0}, {"count", -1}, {"answer_hex", testing::hex_of(status_answer_of_size(kLockLimit + 1))}});
  auto refused = run_await((*client)->status(none));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::Oversized>()) << refused.error().display();
  EXPECT_EQ(testing::calls_of(fixture.host, "Status").size(), 2u);
}

TEST(AnswerSizeLimits, AdminAnswersKeepGrpcsUsualLimit) {
  testing::HostFixture fixture;
  auto admin = run_await(connect_admin_client(options_for(fixture.host.grpcs_url(), "admin")));
  ASSERT_TRUE(admin) << admin.error().display();
  const storage::Address address{};
  struct Case {
    const char* name;
    std::string answer;
    bool taken;
  };
  const std::vector<Case> cases{
      {"unknown_field", std::string("\x2a\x03" "abc", 5), true},
      {"at_the_limit", obliterate_answer_of_size(kAdminLimit), true},
      {"one_byte_over", obliterate_answer_of_size(kAdminLimit + 1), false},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    fixture.host.grpc_fault({{"method", "Obliterate"}, {"code", 0}, {"count", -1}, {"answer_hex", testing::hex_of(c.answer)}});
    auto done = run_await((*admin)->obliterate(address));
    if (c.taken) {
      EXPECT_TRUE(done) << c.name << ": " << done.error().display();
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_TRUE(done.error().is<error_set::Oversized>()) << c.name << ": " << done.error().display();
    }
    EXPECT_EQ(testing::calls_of(fixture.host, "Obliterate").size(), ++sent) << c.name;
    fixture.host.grpc_reset();
  }
}

}  // namespace answer_size_limits_test
}  // namespace vossel::grpc
