// The round count every kill loop takes: its own, or the soak's from the
// environment.

#include "vossel/testing/kill_rounds.hpp"

#include <gtest/gtest.h>

#include "vossel/testing/env_guard.hpp"

namespace vossel::testing {
namespace {

TEST(KillRounds, TheEnvironmentOverridesEveryLoopsOwnCount) {
  EnvGuard env;
  struct Case {
    std::optional<std::string> value;
    int rounds;
  };
  for (const auto& c : {Case{std::nullopt, 7}, Case{"1000", 1000}, Case{"1", 1}, Case{"0", 7}, Case{"-3", 7},
                        Case{"", 7}, Case{"12x", 7}, Case{"many", 7}}) {
    env.set(kKillRoundsVariable, c.value);
    EXPECT_EQ(kill_rounds(7), c.rounds) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace vossel::testing
