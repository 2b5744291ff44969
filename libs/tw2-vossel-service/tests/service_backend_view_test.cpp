/*
 * Calls the service's blocking hooks for merges, remote heads, checkout and sign-in, and checks
 * what they return when their sources answer, fail or are not set. The fixture's service starts
 * without engine calls, load providers or an auth hook, and a test installs what it needs before
 * the call. The fake provider is shared with the service, so a test can change its lists between
 * two calls and the next call works on the new ones.
 */
#include <gtest/gtest.h>

#include "disk_providers_fixture.hpp"
#include "loads_fixture.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel_service/sign_in_helpers.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service::test {
namespace {

// Fills the second argument of set_engine_calls: no sign-in is stored, and a probe of any server
// answers true.
class ViewQueries final : public SignInQueries {
 public:
  asio::awaitable<std::optional<std::string>> stored_sign_in(std::string) override { co_return std::nullopt; }
  asio::awaitable<std::expected<bool, std::string>> probe_server_sign_in(std::string) override { co_return true; }
};

// Sets just the id and the order, which the merge lookups below are given; the other fields keep
// their defaults.
VosselRevisionEntry view_revision(std::string id, std::uint64_t order) {
  VosselRevisionEntry e;
  e.id = std::move(id);
  e.order = order;
  return e;
}

struct ServiceBackendView : ::testing::Test {
  tw2::testing::TempDir dir;
  std::shared_ptr<VosselService> service =
      std::make_shared<VosselService>(std::make_shared<VosselState>(dir.path()), nullptr);
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();

  // The offline setting belongs to the process and not to the fixture. It is pinned to false here
  // so that the machine's real state plays no part, and TearDown clears it again for the tests
  // that follow.
  void SetUp() override { vossel::set_machine_offline_for_testing(false); }
  void TearDown() override { vossel::set_machine_offline_for_testing(std::nullopt); }
};

TEST_F(ServiceBackendView, StepsWithoutTheEngineCallsAreInternalErrors) {
  // Called through the interface, as a user that knows only the hooks would do it.
  vossel::VosselServiceHooks& hooks = *service;
  EXPECT_FALSE(hooks.refresh_remote_heads().has_value());
  EXPECT_FALSE(hooks.checkout_action(std::string(64, 'a'), vossel::LogScope{}).has_value());
  EXPECT_FALSE(hooks.resolve_merge_source_head("feature").has_value());
  auto base = hooks.merge_base_of_revisions(std::string(64, 'a'), std::string(64, 'b'));
  ASSERT_FALSE(base.has_value());
  EXPECT_NE(base.error().display().find("engine calls"), std::string::npos) << base.error().display();
  EXPECT_TRUE(hooks.refresh_sign_in("grpcs://server").has_value()) << "nothing to refresh without a sign-in state";
}

TEST_F(ServiceBackendView, MergeLookupsWalkTheProvidersBranchesAndAncestors) {
  service->set_engine_calls(provider, std::make_shared<ViewQueries>());
  const std::string current(64, 'c'), source(64, 's'), base(64, 'b');
  provider->branches = std::vector<vossel::BranchEntry>{{std::string(32, '1'), "feature", source, "", 0, false, 0}};
  provider->remote_branches = std::vector<vossel::BranchEntry>{};
  EXPECT_EQ(service->resolve_merge_source_head("feature").value(), source);
  auto missing = service->resolve_merge_source_head("nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().display().find("not found"), std::string::npos) << missing.error().display();

  // The two walks share only the entry with order 1, so that is the merge base; the heads, with
  // orders 3 and 2, each occur in one walk.
  provider->ancestry[current] = {view_revision(current, 3), view_revision(base, 1)};
  provider->ancestry[source] = {view_revision(source, 2), view_revision(base, 1)};
  EXPECT_EQ(service->merge_base_of_revisions(current, source).value(), std::optional<std::string>(base));
  provider->ancestry[source] = {view_revision(source, 2)};
  // The call succeeds and holds an empty optional. Callers must tell this apart from the failed
  // walk below, which holds no value at all.
  EXPECT_EQ(service->merge_base_of_revisions(current, source).value(), std::nullopt) << "nothing shared";
  provider->ancestry.erase(source);
  auto failed = service->merge_base_of_revisions(current, source);
  ASSERT_FALSE(failed.has_value()) << "a failed walk is an error, not \"no base\"";
  EXPECT_NE(failed.error().display().find("unknown revision"), std::string::npos);
}

TEST_F(ServiceBackendView, RemoteHeadsComeFromTheServerListingAndAFailureKeepsTheOld) {
  service->set_engine_calls(provider, std::make_shared<ViewQueries>());
  // The listing below does not name this branch, so a refresh that merged instead of replacing
  // would leave it in the map.
  service->state().set_remote_head(std::string(32, '9'), std::string(64, '9'));
  provider->remote_branches = std::vector<vossel::BranchEntry>{
      {std::string(32, '1'), "main", std::string(64, 'a'), "", 0, true, 0},
      {std::string(32, '2'), "empty", std::string(64, '0'), "", 0, false, 0}};
  ASSERT_TRUE(service->refresh_remote_heads().has_value());
  const std::map<std::string, std::string> expected{{std::string(32, '1'), std::string(64, 'a')}};
  EXPECT_EQ(service->state().read_remote_heads(), expected) << "replaced as a whole; all-zero heads dropped";

  provider->remote_branches.reset();
  provider->branches = std::unexpected(vcs::VcsError::internal("server gone"));
  EXPECT_FALSE(service->refresh_remote_heads().has_value());
  // A failed refresh must not clear or half fill the map: the heads of the last good listing stay.
  EXPECT_EQ(service->state().read_remote_heads(), expected);
}

TEST_F(ServiceBackendView, CheckoutPreparationRefusesARevisionOffTheBranch) {
  auto loads = std::make_shared<DiskProviders>(dir.path());
  // Load providers are set but engine calls are not, so the text checked below shows that the
  // branch check refuses first, ahead of any step that needs the engine.
  service->set_load_providers(loads);
  auto refused = service->checkout_action(std::string(64, 'e'), vossel::LogScope{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("This revision is not on the current branch"), std::string::npos)
      << refused.error().display();
}

TEST_F(ServiceBackendView, SignInRefreshForcesANewToken) {
  std::vector<bool> forced;
  bool fail = false;
  // The hook refers to locals of this test while the fixture's service lives longer, so it must
  // not be called after the body returns.
  service->set_auth_hook([&](bool force) -> asio::awaitable<std::expected<bool, vcs::VcsError>> {
    forced.push_back(force);
    if (fail) co_return std::unexpected(vcs::VcsError::internal("token endpoint down"));
    co_return true;
  });
  EXPECT_TRUE(service->refresh_sign_in("grpcs://server").has_value());
  fail = true;
  auto failed = service->refresh_sign_in("grpcs://server");
  ASSERT_FALSE(failed.has_value());
  // This hook's error is a plain string, unlike the others, which return an error object with
  // display(); the cause given by the auth hook must survive the conversion.
  EXPECT_NE(failed.error().find("token endpoint down"), std::string::npos) << failed.error();
  // Both calls passed true, so a refresh asks for a new token each time, also after one that
  // succeeded.
  EXPECT_EQ(forced, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace tw2::vossel_service::test
