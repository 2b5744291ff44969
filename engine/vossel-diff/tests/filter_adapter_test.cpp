/*
 * Builds a state filter from parsed ignore and view rules and checks that it decides as those
 * rules do themselves. Every path is fed one component at a time to both the state walk and the
 * path filter, and each side's result is carried into its next step, so a mismatch is reported at
 * the prefix where it first shows. A second test covers filters without rules, null included,
 * which must come back as the shared admit-all filter.
 */
#include "vossel/diff/filter_adapter.hpp"

#include <gtest/gtest.h>

#include "vossel/filter/filter_admits.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/filter/filter_rule_set.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/diff_filter.hpp"

namespace vossel::diff {
namespace {

std::shared_ptr<filter::RepositoryFilter> rules(const char* ignore, const char* view) {
  auto f = std::make_shared<filter::RepositoryFilter>();
  auto i = filter::parse_path_filter(ignore, "ignore");
  auto v = filter::parse_path_filter(view, "view");
  EXPECT_TRUE(i && v);
  f->ignore = std::move(*i);
  f->view = std::move(*v);
  return f;
}

// The state walk's decision through the adapter equals the path filter's own
// step, component by component, for both rule sets and the set-aside bits.
TEST(FilterAdapterTest, WalkDecisionsEqualThePathFiltersOwn) {
  auto f = rules("*.tmp\nbuild/\n!build/keep.txt\nDocs/Private\n", "/assets\n!/assets/ui\n");
  auto adapted = make_state_filter(f);
  const std::vector<std::pair<std::string, bool>> paths = {
      {"src/a.tmp", false},        {"src/A.TMP", false},          {"build/out.o", false},
      {"build/keep.txt", false},   {"docs/private/x", false},     {"assets/big.psd", false},
      {"assets/ui/icon.png", false}, {"assets/ui", true},          {"build", true},
      {"readme.md", false},        {"deep/build/sub/k.txt", false}};
  struct Mode {
    std::uint16_t state_mode;
    std::uint8_t filter_flags;
  };
  for (const Mode m : {Mode{0x1, 0x1}, Mode{0x2, 0x2}, Mode{0x3, 0x3}, Mode{0x9, 0x9}, Mode{0x12, 0x12}}) {
    for (const auto& [text, last_is_dir] : paths) {
      state::FilterState ours;
      filter::FilterPosition theirs;
      std::string prefix;
      std::size_t start = 0;
      for (;;) {
        const auto slash = text.find('/', start);
        // On the last component slash is npos, so substr takes the whole text. "build/keep.txt" is
        // stepped as "build", then "build/keep.txt".
        prefix = text.substr(0, slash);
        // A component followed by a slash is a folder whatever the table says; last_is_dir only
        // settles the final one.
        const bool is_dir = slash != std::string::npos || last_is_dir;
        const auto value = path::vossel_path_value_from_str(prefix);
        const auto a = state::advance_filter_state(*adapted, ours, path::path_ref_as_str(value),
                                                   path::path_entry_as_str(value), is_dir, m.state_mode);
        const auto b = filter::filter_admits_path(*f, theirs, value, is_dir, m.filter_flags, true);
        EXPECT_EQ(a.decision, b.decision) << prefix << " mode " << m.state_mode;
        // The inclusion fields mirror the ignore rules and the exclusion fields the view rules.
        // Pending values are compared as zero or nonzero because the other side holds plain
        // yes-or-no values.
        EXPECT_EQ(a.state.inclusion_position, b.position.ignore_index) << prefix;
        EXPECT_EQ(a.state.inclusion_pending != 0, b.position.ignored) << prefix;
        EXPECT_EQ(a.state.exclusion_position, b.position.view_index) << prefix;
        EXPECT_EQ(a.state.exclusion_pending != 0, b.position.outside_view) << prefix;
        // Both positions move on together, so a later component is judged with what its parents
        // already decided.
        ours = a.state;
        theirs = b.position;
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      // With both sets evaluated, a folder's cached state is the step-by-step one.
      if (last_is_dir && m.state_mode == 0x3) {
        const auto folder = path::vossel_path_value_from_str(text);
        EXPECT_EQ(adapted->match_path_cached(path::path_entry_as_str(folder)), ours) << text;
      }
    }
  }
}

TEST(FilterAdapterTest, AFilterWithoutRulesIsTheAdmitAllFilter) {
  auto empty = std::make_shared<filter::RepositoryFilter>();
  // The comparison is by pointer, so the very same shared filter object is expected, not merely
  // one that behaves alike.
  EXPECT_EQ(make_state_filter(empty), state::admit_all_filter());
  EXPECT_EQ(make_state_filter(nullptr), state::admit_all_filter());
  auto some = make_state_filter(rules("*.o\n", ""));
  EXPECT_TRUE(some->has_rules(state::FilterRuleSet::Inclusion));
  EXPECT_FALSE(some->has_rules(state::FilterRuleSet::Exclusion));
}

}  // namespace
}  // namespace vossel::diff
