/*
 * Feeds scripted task outcomes one at a time through collect_fragment_result, then compares the
 * records and the first error the collector kept. An outcome is a value, an error or an empty
 * optional; the empty one is expected to count as a failure that reads kTaskFailure.
 */
#include "vossel/read/fragment_result_collector.hpp"

#include <gtest/gtest.h>

namespace vossel::read {
namespace {

using Outcome = std::optional<std::expected<int, error_set::StorageError>>;

TEST(FragmentResultCollector, KeepsRecordsInArrivalOrderAndOnlyTheFirstFailure) {
  struct Case {
    std::vector<Outcome> outcomes;
    std::vector<int> records;
    const char* error;  // empty: none
  };
  const auto fail = [](const char* text) { return Outcome(std::unexpected(error_set::StorageError::internal(text))); };
  const Case cases[] = {
      {{Outcome(3), Outcome(1), Outcome(2)}, {3, 1, 2}, ""},
      {{Outcome(1), fail("first"), Outcome(2), fail("second")}, {1, 2}, "first"},
      {{Outcome(std::nullopt), fail("later")}, {}, kTaskFailure},
      {{fail("early"), Outcome(std::nullopt)}, {}, "early"},
  };
  for (const auto& c : cases) {
    FragmentResultCollector<int> collector;
    for (const auto& o : c.outcomes) collect_fragment_result(collector, o);
    EXPECT_EQ(collector.records, c.records);
    // An empty text selects the branch without a failure; first_error is dereferenced only once
    // failed() has been asserted.
    if (std::string(c.error).empty()) {
      EXPECT_FALSE(collector.failed());
    } else {
      ASSERT_TRUE(collector.failed());
      EXPECT_EQ(collector.first_error->display(), c.error);
    }
  }
}

}  // namespace
}  // namespace vossel::read
