// The limits a repository's store is opened with, from its store settings.

#include "vossel/repository/store_limits.hpp"

#include <gtest/gtest.h>

namespace vossel::repository {
namespace {

// The arguments follow the field order of StoreLimits: capacity, size, compaction delay, eviction
// delay. They share one type, so a swapped pair would compile; the row with delays 1 and 2 is
// there to notice that.
config::StoreConfig settings_of(std::optional<std::uint64_t> capacity, std::optional<std::uint64_t> size,
                                std::optional<std::uint64_t> compaction, std::optional<std::uint64_t> eviction) {
  config::StoreConfig out;
  out.max_capacity = capacity;
  out.max_size = size;
  out.compaction_delay = compaction;
  out.eviction_delay = eviction;
  return out;
}

struct LimitsCase {
  const char* name;
  bool not_committing;
  bool limits_off;
  // None means the repository has no store settings at all, which differs from settings that are
  // present but empty: the first gives the defaults, the second gives zero capacity and size with
  // unset delays.
  std::optional<config::StoreConfig> settings;
  store::StoreLimits expected;
};

TEST(BuildStoreLimits, FollowTheSwitchesAndTheSettings) {
  const store::StoreLimits defaults{2'000'000, 10'737'418'240ull, 30, 50};
  const store::StoreLimits absent{};
  // Unset delays are never 0: the maintenance loops would not pause at all.
  const store::StoreLimits zeros{0, 0, std::nullopt, std::nullopt};
  // These fields are store settings but not limits, so setting them must give the same result as
  // empty settings.
  config::StoreConfig switches_only;
  switches_only.verify_write = true;
  switches_only.cache_payloads = false;
  // Either switch is enough to win over the settings, even when all four values are given.
  const LimitsCase cases[] = {
      {"no settings: the defaults", false, false, std::nullopt, defaults},
      {"settings with nothing set: no limits, not the defaults", false, false, config::StoreConfig{}, zeros},
      {"switches alone set no limit", false, false, switches_only, zeros},
      {"every value set", false, false, settings_of(7, 8, 9, 10), {7, 8, 9, 10}},
      {"each delay lands in its own place", false, false, settings_of(std::nullopt, std::nullopt, 1, 2), {0, 0, 1, 2}},
      {"a size alone", false, false, settings_of(std::nullopt, 4096, std::nullopt, std::nullopt),
       {0, 4096, std::nullopt, std::nullopt}},
      {"the largest values", false, false,
       settings_of(UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX), {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}},
      {"not committing, no settings", true, false, std::nullopt, absent},
      {"not committing, settings", true, false, settings_of(7, 8, 9, 10), absent},
      {"limits off, no settings", false, true, std::nullopt, absent},
      {"limits off, settings", false, true, settings_of(7, 8, 9, 10), absent},
      {"both switches", true, true, config::StoreConfig{}, absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto limits = build_store_limits(c.not_committing, c.limits_off, c.settings);
    // The fields are compared one by one so that a failure names the limit that is wrong.
    EXPECT_EQ(limits.max_capacity, c.expected.max_capacity);
    EXPECT_EQ(limits.max_size, c.expected.max_size);
    EXPECT_EQ(limits.compaction_delay, c.expected.compaction_delay);
    EXPECT_EQ(limits.eviction_delay, c.expected.eviction_delay);
  }
}

// Ties two sources of the same numbers together: the settings written for a new repository and the
// fallback used without settings. Changing one of them alone breaks this test.
TEST(BuildStoreLimits, ANewRepositorysSettingsGiveTheDefaultsBack) {
  const auto settings = default_store_config();
  EXPECT_EQ(build_store_limits(false, false, settings), build_store_limits(false, false, std::nullopt));
  // Options that are not limits stay unset in a new repository's settings, so nothing is fixed on
  // its behalf there.
  EXPECT_FALSE(settings.verify_write.has_value());
  EXPECT_FALSE(settings.cache_payloads.has_value());
  EXPECT_TRUE(settings.extra_keys.empty());
}

}  // namespace
}  // namespace vossel::repository
