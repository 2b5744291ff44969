/*
 * Checks the plain functions that turn engine output into service data: merged histories, file
 * records, path picks, error texts and host matches. The tests pass literal values and compare the
 * results, so they need neither an engine nor a working copy. Events gathered by EventCollector go
 * on to last_error_text, the same function that the sign-in texts are checked with.
 */
#include "tw2/vossel_service/engine_results.hpp"

#include <gtest/gtest.h>

#include "tw2/vossel/call_failure.hpp"
#include "vossel/client/branch.hpp"

namespace tw2::vossel_service {
namespace {

VosselRevisionEntry revision(std::string id, std::int64_t time, bool local, bool remote, std::uint64_t order = 0) {
  VosselRevisionEntry e;
  e.id = std::move(id);
  e.time = time;
  e.order = order;
  e.local = local;
  e.remote = remote;
  return e;
}

TEST(EngineResults, MergedWalksKeepEachRevisionOnceNewestFirst) {
  // b occurs in both walks and comes out once with both flags set; the times 30, 20 and 10 give
  // the order c, b, a.
  auto merged = merge_revision_walks({revision("a", 10, true, false), revision("b", 20, true, false)},
                                     {revision("b", 20, false, true), revision("c", 30, false, true)});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].id, "c");
  EXPECT_EQ(merged[1].id, "b");
  EXPECT_TRUE(merged[1].local && merged[1].remote);
  EXPECT_EQ(merged[2].id, "a");

  std::vector<VosselRevisionEntry> many;
  // All 80 share the time 100, so order alone decides: with a limit of 50, orders 79 down to 30
  // stay.
  for (int i = 0; i < 80; ++i) many.push_back(revision("r" + std::to_string(i), 100, true, false, i));
  auto cut = merge_revision_walks(many, {}, 50);
  ASSERT_EQ(cut.size(), 50u);
  EXPECT_EQ(cut.front().id, "r79");  // equal times: the larger ordering number first
  EXPECT_EQ(cut.back().id, "r30");
}

TEST(EngineResults, RevisionFileRecords) {
  const std::string v(64, 'a');
  // Three outcomes: a version gives a locator "ver:version|path", with backslashes turned into
  // slashes there but not in the path field; a missing version drops the row; a version of all
  // zeros keeps the row without a locator.
  const RecordedFileVersion dump[] = {{"a\\b.png", v}, {"c.png", std::nullopt}, {"d.png", std::string(64, '0')}};
  EXPECT_EQ(revision_files_from_dump(dump),
            (std::vector<RevisionFileRecord>{{"a\\b.png", "ver:" + v + "|a/b.png", std::nullopt, 0},
                                             {"d.png", std::nullopt, std::nullopt, 0}}));
  // The locator takes the last version where there is one, as for gone.png, and otherwise the one
  // before it, as for new.png. It is built with the current path, not the old one.
  const ChangedFileVersions diff[] = {{"gone.png", std::nullopt, 2, std::string(64, 'b'), v},
                                      {"new.png", "old.png", 1, std::string(64, 'b'), std::nullopt}};
  const auto files = revision_files_from_diff(diff);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].content_locator, "ver:" + v + "|gone.png");
  EXPECT_EQ(files[1].content_locator, "ver:" + std::string(64, 'b') + "|new.png");
  EXPECT_EQ(files[1].old_path, "old.png");
}

TEST(EngineResults, SetsAndPicks) {
  // Separators are evened out for the comparison only: "a\\b" matches "a/b" but is returned as it
  // was written.
  EXPECT_EQ(paths_in_set(std::vector<std::string>{"a\\b", "c", "d"}, {"a/b", "d"}),
            (std::vector<std::string>{"a\\b", "d"}));
  struct Entry {
    std::string path;
  };
  // Matching goes by whole path components, so "artwork" does not count as inside "art". Of two
  // equally deep entries the later one wins, hence index 3 and not 1.
  const std::vector<Entry> entries = {{"art"}, {"art/textures"}, {"artwork"}, {"art/textures"}};
  const Entry* best = innermost_containing_entry<Entry>(entries, "art/textures/wood.png");
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(best, &entries[3]);
  EXPECT_EQ(innermost_containing_entry<Entry>(entries, "code/a.c"), nullptr);
  // A folder written with a trailing "/" has the same components.
  const std::vector<Entry> folders = {{"art/"}, {"art/textures/"}, {"code"}};
  for (const char* inside : {"art/textures/wood.png", "art/textures/", "art/textures"})
    EXPECT_EQ(innermost_containing_entry<Entry>(folders, inside), &folders[1]) << inside;
  EXPECT_EQ(innermost_containing_entry<Entry>(folders, "artwork/a.png"), nullptr);
  // The current best is an earlier search's answer: it stands only when no
  // entry contains the path, however deep it is.
  const Entry earlier{"x/y/z"};
  const std::vector<Entry> one = {{"a"}};
  struct Pick {
    const char* path;
    const Entry* best;
    const Entry* picked;
  };
  // For "a/b/c" the entry "a" replaces the earlier best although that has three components; for
  // "q/r" nothing matches and the passed best comes back, null included.
  for (const Pick& c : {Pick{"a/b/c", &earlier, &one[0]}, Pick{"q/r", &earlier, &earlier}, Pick{"q/r", nullptr, nullptr}})
    EXPECT_EQ(innermost_containing_entry<Entry>(one, c.path, c.best), c.picked) << c.path;
  std::set<std::string> paths;
  path_set_from_records<Entry>(paths, entries);
  // Four entries give three paths, because "art/textures" occurs twice.
  EXPECT_EQ(paths.size(), 3u);
  VosselRevisionEntry m = revision("m", 1, true, false);
  m.merge_parent = "p";
  // n has no merge parent and adds nothing to the set.
  EXPECT_EQ(merge_parent_ids(std::vector{m, revision("n", 1, true, false)}), std::set<std::string>{"p"});
}

TEST(EngineResults, SignInTexts) {
  EXPECT_EQ(last_error_text({}), "no error event");
  std::vector<::vossel::client::VosselEvent> events = {
      {vossel::kErrorEventKind, std::any(vossel::EngineTextEvent{"first"})},
      {vossel::kErrorEventKind, std::any(vossel::EngineTextEvent{"token expired"})},
      {7, std::any()}};
  // The search passes over the last event, whose kind is 7, and of the two error events takes the
  // later.
  EXPECT_EQ(last_error_text(events), "token expired");
  // The engine's own error report: its message is the text.
  events.push_back({vossel::kErrorEventKind,
                    std::any(::vossel::client::branch::VosselErrorReportEvent{48, "Cannot delete the current branch: 01"})});
  EXPECT_EQ(last_error_text(events), "Cannot delete the current branch: 01");
  // The friendly text needs both the true flag and the absence of an error event: false in the
  // next check, or "denied" in the last, gives the detailed text.
  EXPECT_EQ(interactive_login_failure_text(true, "no error event", 1, std::nullopt),
            "Signing in was not completed. Start the operation again to get a fresh login page.");
  EXPECT_EQ(interactive_login_failure_text(false, "no error event", 1, std::nullopt),
            "vossel interactive login failed (call status 1, complete None): no error event");
  EXPECT_EQ(interactive_login_failure_text(true, "denied", -2, 16),
            "vossel interactive login failed (call status -2, complete Some(16)): denied");
}

TEST(EngineResults, FlaggedEntriesAndTheCollector) {
  struct Entry {
    std::string path;
    std::uint8_t flag;
  };
  // Any flag other than zero keeps an entry, so 1 and 4 stay, in their original order.
  const auto kept = flagged_entries(std::vector<Entry>{{"a", 1}, {"b", 0}, {"c", 4}}, [](const Entry& e) { return e.flag; });
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].path, "c");
  EventCollector collector;
  auto callback = collector.callback();
  callback({vossel::kErrorEventKind, std::any(vossel::EngineTextEvent{"late failure"})});
  // The event came in through the callback and has to be among those that take hands out.
  EXPECT_EQ(last_error_text(collector.take()), "late failure");
}

TEST(EngineResults, HostSuffixEntries) {
  // Entries are tried in order and the first that fits wins. "off" is passed over because of its
  // true flag, and "empty" does not match the host either.
  const std::vector<HostSuffixEntry> entries = {{"off", {".example.org"}, true, 0},
                                                {"small", {".example.org"}, false, 3},
                                                {"empty", {""}, false, 0},
                                                {"any", {"example.org"}, false, 0}};
  // The number 2 is below the 3 of "small", so it fits; at 3 it no longer does and the search goes
  // on to "any", whose 0 sets no limit.
  EXPECT_EQ(find_entry_by_host_suffix(entries, "vossel.example.org", 2), "small");
  EXPECT_EQ(find_entry_by_host_suffix(entries, "vossel.example.org", 3), "any");
  // The host has to end with the suffix, not the other way round: "org" is only the tail of
  // "example.org".
  EXPECT_EQ(find_entry_by_host_suffix(entries, "org", 0), std::nullopt);
}

}  // namespace
}  // namespace tw2::vossel_service
