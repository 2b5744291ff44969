/*
 * Checks how an identity is stored in an engine environment and read back through three readers.
 * The user name and the tw user follow each set call, while the identity takes the second value
 * only when the flag is true.
 */
#include "tw2/vossel_service/engine_environment.hpp"

#include <gtest/gtest.h>

namespace tw2::vossel_service {
namespace {

TEST(EngineEnvironment, FreshEnvironmentHasTheDefaults) {
  auto env = new_engine_globals_with_product();
  EXPECT_EQ(read_environment_user_name(*env), "tw2");
  EXPECT_EQ(read_environment_identity(*env), "");
  EXPECT_EQ(read_environment_tw_user(*env), std::nullopt);
}

TEST(EngineEnvironment, SetFollowsTheFlagForTheIdentityOnly) {
  struct Case {
    std::optional<std::string> second;
    bool use_as_identity;
    std::string identity;
    std::optional<std::string> tw_user;
  };
  // A missing second value reads back as "" from the identity but as nullopt from the tw user.
  const Case cases[] = {
      {"ann@example.org", true, "ann@example.org", "ann@example.org"},
      {"ann@example.org", false, "", "ann@example.org"},
      {std::nullopt, true, "", std::nullopt},
      {std::nullopt, false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto env = new_engine_globals_with_product();
    // An identity is set beforehand so that the cases expecting "" prove that "earlier" was
    // cleared, not that nothing was ever set.
    set_environment_identity(*env, {"someone", "earlier"}, true);
    set_environment_identity(*env, {"ann", c.second}, c.use_as_identity);
    EXPECT_EQ(read_environment_user_name(*env), "ann");
    EXPECT_EQ(read_environment_identity(*env), c.identity);
    EXPECT_EQ(read_environment_tw_user(*env), c.tw_user);
  }
}

TEST(EngineEnvironment, AReaderKeepsTheIdentityItReadBeforeAChange) {
  auto env = new_engine_globals_with_product();
  set_environment_identity(*env, {"ann", "first"}, true);
  // The string owns its text, so the next set shows only in a new read.
  const std::string at_start = read_environment_identity(*env);
  set_environment_identity(*env, {"ann", "second"}, true);
  EXPECT_EQ(at_start, "first");
  EXPECT_EQ(read_environment_identity(*env), "second");
}

}  // namespace
}  // namespace tw2::vossel_service
