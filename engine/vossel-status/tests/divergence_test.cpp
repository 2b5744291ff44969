/*
 * Checks as a table when divergence_without_search can settle how two heads relate from revision
 * numbers, head status and last sync alone, and which word divergence_word gives for the answer.
 */
#include <gtest/gtest.h>

#include "vossel/status/repository_status.hpp"

namespace vossel::status {
namespace divergence_test {

// The relation of the heads where no history search is needed, with the
// word each gives; none where the search decides.
TEST(Divergence, HeadsRevisionNumbersHeadStatusAndLastSyncAsATable) {
  const state::Hash32 L{0x01}, R{0x02}, other{0x03};
  struct Case {
    const char* name;
    DivergenceInputs in;
    // Empty means that the inputs do not settle the relation; the word is then left blank and not
    // compared.
    std::optional<Divergence> expected;
    const char* word;
  };
  // The last two rows differ only in the last sync. With local 5 over remote 4 and head status
  // set, a last sync equal to the remote head R gives "local ahead"; any other value leaves the
  // answer open.
  const Case cases[] = {
      {"no remote state, local ahead by number", {L, {}, false, 9, 0, true, {}}, Divergence{}, "synchronized"},
      {"equal heads, head status set", {L, L, true, 3, 3, true, other}, Divergence{}, "synchronized"},
      {"equal heads, lower local number", {L, L, true, 1, 3, false, {}}, Divergence{}, "synchronized"},
      {"head status not set, remote higher", {L, R, true, 2, 5, false, {}}, Divergence{false, true}, "remote ahead"},
      {"head status not set, local higher", {L, R, true, 5, 2, false, {}}, Divergence{false, false}, "synchronized"},
      {"head status set or unreadable, equal numbers", {L, R, true, 4, 4, true, {}}, Divergence{true, true}, "divergent"},
      {"head status set, remote higher", {L, R, true, 3, 4, true, R}, Divergence{true, true}, "divergent"},
      {"head status set, local higher, remote is the last sync", {L, R, true, 5, 4, true, R}, Divergence{true, false},
       "local ahead"},
      {"head status set, local higher, remote not the last sync", {L, R, true, 5, 4, true, other}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto decided = divergence_without_search(c.in);
    // Comparing the optionals also catches a row that is decided when it should not be, or the
    // reverse.
    EXPECT_EQ(decided, c.expected) << c.name;
    if (decided) {
      EXPECT_EQ(divergence_word(decided->local_ahead, decided->remote_ahead), c.word) << c.name;
    }
  }
}

}  // namespace divergence_test
}  // namespace vossel::status
