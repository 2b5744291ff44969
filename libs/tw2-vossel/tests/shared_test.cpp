/*
 * Tests the helpers that the back-end calls share: building and recognising errors, preparing
 * paths and globals, turning engine events into history, file history, dump and move entries, and
 * a small lookup cache. The converter tests feed hand-made event lists from the builder functions
 * in the middle. Order matters in those lists, because a metadata event names no revision and
 * belongs to the record before it. The last test sends a real commit and its history through the
 * same converters, so the hand-made events are backed by what the engine sends.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "vossel/testing/temp_dir.hpp"
#include "tw2/vossel/call_failure.hpp"
#include "tw2/vossel/commit_stats.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/shared.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/repository.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/client/events.hpp"
#include "vossel/testing/env_guard.hpp"

namespace tw2::vossel {
namespace {

namespace fs = std::filesystem;
using vcs::vcs_errors::CommandFailed;
using ::vossel::client::VosselEvent;

// An error classification whose texts the test chooses: kind serves as both category and debug
// text, user as both display text and user message.
class KindClassification final : public vcs::ErrorClassification {
 public:
  KindClassification(std::string kind, std::string user) : kind_(std::move(kind)), user_(std::move(user)) {}
  std::string debug_text() const override { return kind_; }
  std::string display_text() const override { return user_; }
  std::string_view category() const override { return kind_; }
  bool is_retryable() const override { return false; }
  std::string user_message() const override { return user_; }
  vcs::ErrorDetails details() const override { return {}; }

 private:
  std::string kind_;
  std::string user_;
};

// Code and kind are given separately so a case can pair them freely. The engine text is constant
// and holds none of the phrases looked for, so a match on wording has to come from user.
vcs::VcsError failure_with(std::int32_t code, std::string kind, std::string user) {
  return CommandFailed{code, "engine text", std::make_shared<KindClassification>(std::move(kind), std::move(user))};
}

TEST(NetworkFailures, TextsAndCodes) {
  const auto error = network_failure_error("No network connection");
  const auto* failed = error.get_if<CommandFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->exit_code, 28);
  EXPECT_EQ(failed->stderr_text, "No network connection");
  // The classification is held through its base class, so the cast proves the concrete type. It
  // repeats the code and text of the failure, and both copies are checked.
  const auto* source = dynamic_cast<const VosselCallFailure*>(failed->classification.get());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->status(), 28);
  EXPECT_EQ(source->message(), "No network connection");

  const auto unreachable = server_unreachable_error("vossel://host:1/repo");
  EXPECT_EQ(unreachable.get_if<CommandFailed>()->stderr_text, "Could not reach the Vossel server at vossel://host:1/repo.");
  EXPECT_EQ(build_interface_remote_url("/srv/store/repo"), "file:///srv/store/repo");
  EXPECT_EQ(build_interface_remote_url("grpcs://h/r"), "grpcs://h/r");
}

TEST(NetworkFailures, OfflineMachineFailsTheGuard) {
  // The override is shared state. Both results are stored and the override is cleared before the
  // first assertion, because a failing ASSERT returns at once and would leave the setting to later
  // tests.
  set_machine_offline_for_testing(true);
  const auto offline = check_network_available();
  set_machine_offline_for_testing(false);
  const auto online = check_network_available();
  set_machine_offline_for_testing(std::nullopt);
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error().get_if<CommandFailed>()->exit_code, 28);
  EXPECT_EQ(offline.error().get_if<CommandFailed>()->stderr_text, "No network connection");
  EXPECT_TRUE(online.has_value());
}

TEST(AuthorizationFailure, Table) {
  struct Case {
    const char* name;
    vcs::VcsError error;
    bool authorization;
  };
  // The kind string decides, and it has to match exactly: one trailing space or a capital letter
  // is enough to fail. Code 16 without a classification is not an authorization failure, nor is
  // code 17 with another kind.
  const std::vector<Case> cases = {
      {"not_authorized", failure_with(17, "not_authorized", "x"), true},
      {"not_authenticated", failure_with(16, "not_authenticated", "x"), true},
      {"trailing space", failure_with(17, "not_authorized ", "x"), false},
      {"capital", failure_with(17, "Not_authorized", "x"), false},
      {"other kind", failure_with(17, "vossel", "x"), false},
      {"no source", CommandFailed{16, "x", nullptr}, false},
      {"other variant", vcs::vcs_errors::Timeout{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_authorization_failure(c.error), c.authorization) << c.name;
}

TEST(HintUncommittedChanges, Table) {
  struct Case {
    const char* name;
    vcs::VcsError error;
    bool rewritten;
  };
  // Either code 44 or the lower-case words "staged state" in the text is enough. With code 3, "the
  // staged state is not empty" is rewritten and "Staged State" is left alone.
  const std::vector<Case> cases = {
      {"code 44 whatever the text", failure_with(44, "vossel", "nothing about it"), true},
      {"code 44 without a source", CommandFailed{44, "blocked", nullptr}, true},
      {"staged state in the text", failure_with(3, "vossel", "the staged state is not empty"), true},
      {"case matters", failure_with(3, "vossel", "Staged State"), false},
      {"other code and text", failure_with(3, "vossel", "nope"), false},
      {"other variant", vcs::vcs_errors::Cancelled{}, false},
  };
  for (const auto& c : cases) {
    const auto out = hint_uncommitted_changes(c.error, "pulling");
    const auto* failed = out.get_if<CommandFailed>();
    const auto* source = failed ? dynamic_cast<const UncommittedChanges*>(failed->classification.get()) : nullptr;
    ASSERT_EQ(source != nullptr, c.rewritten) << c.name;
    if (!source) continue;
    EXPECT_EQ(source->message(), "Commit or revert your changed files before pulling");
    EXPECT_EQ(source->code(), failed->exit_code);
    // The rewrite changes the classification and the message shown, but exit code and engine text
    // come from the error passed in: 44 stays 44 and 3 stays 3.
    EXPECT_EQ(failed->stderr_text, c.error.get_if<CommandFailed>()->stderr_text);
    EXPECT_EQ(out.code(), "uncommitted_changes");
    EXPECT_EQ(out.error_class(), std::optional<std::string_view>("uncommitted_changes"));
    EXPECT_EQ(out.details().at("vossel_code"), std::to_string(failed->exit_code));
    EXPECT_EQ(source->debug_text(),
              "UncommittedChanges { code: " + std::to_string(failed->exit_code) +
                  ", message: \"Commit or revert your changed files before pulling\" }");
  }
}

TEST(SmallRoutines, ViewFilterGlobalsNamesPathsAndTime) {
  EXPECT_EQ(view_filter_failure({ViewFilterError::Case::Unreadable, "bad line 3"}).display(),
            "The view filter cannot be read: bad line 3");
  EXPECT_EQ(view_filter_failure({ViewFilterError::Case::InvalidName, "a*b"}).display(),
            "This name cannot be used in a view filter: a*b");

  const auto remote = globals_for_remote_query("/p", "me");
  EXPECT_EQ(remote.path, "/p");
  EXPECT_EQ(remote.identity, "me");
  EXPECT_EQ(remote.remote, 1);
  EXPECT_EQ(remote.local + remote.offline, 0);
  const auto plain = globals_for_path("/p", "");
  EXPECT_EQ(plain.remote + plain.local + plain.offline, 0);

  // The @ is written only when the first part is not empty.
  EXPECT_EQ(qualified_name("team", "main"), "team@main");
  EXPECT_EQ(qualified_name("", "main"), "main");

  // An absolute entry is kept as it is, while a relative one is put under the root.
  EXPECT_EQ(interface_path_list("/root", {"a/b", "/abs/c"}), (std::vector<std::string>{"/root/a/b", "/abs/c"}));
  EXPECT_EQ(interface_joined_path_list("/root", {"a/b", "c"}), (std::vector<std::string>{"/root/a/b", "/root/c"}));
  EXPECT_TRUE(interface_path_list("/root", {}).empty());

  // The set is filled with normalised keys, and the path asked for is given as written:
  // Assets//a.png and ./b find their entries although neither is stored in that spelling.
  const std::unordered_set<std::string> set = {normalised_path_key("Assets/a.png"), normalised_path_key("b")};
  EXPECT_TRUE(path_matches_any_in_set(set, "Assets//a.png"));
  EXPECT_TRUE(path_matches_any_in_set(set, "./b"));
  EXPECT_FALSE(path_matches_any_in_set(set, "Assets")) << "not a prefix test";
  EXPECT_FALSE(path_matches_any_in_set(set, "Assets/a.pn"));

  struct Ms {
    std::int64_t ms, s;
  };
  // Rounding goes down, not towards zero: -1 ms is second -1 and -1001 ms is second -2, where
  // plain integer division would give 0 and -1.
  for (const Ms c : {Ms{-1, -1}, Ms{1999, 1}, Ms{0, 0}, Ms{-1000, -1}, Ms{-1001, -2}, Ms{1000, 1}}) {
    EXPECT_EQ(floor_seconds_from_millis(c.ms), c.s) << c.ms;
  }
  EXPECT_TRUE(is_all_zero_hex(std::string(64, '0')));
  EXPECT_FALSE(is_all_zero_hex(std::string(63, '0') + "1"));
}

// --- event converters -------------------------------------------------------

std::string repeated(std::string_view pair, int n) {
  // Builds expected hex text: a two-digit pair repeated 32 times is the 64-character form of a
  // 32-byte id.
  std::string s;
  for (int i = 0; i < n; ++i) s += pair;
  return s;
}

std::array<std::uint8_t, 32> filled32(std::uint8_t b) {
  std::array<std::uint8_t, 32> out{};
  out.fill(b);
  return out;
}

// Passing 0 for merge gives an all-zero merge parent, which the history converter reads as no
// merge parent. An all-zero first parent is kept as text instead.
VosselEvent revision_event(std::uint8_t id, std::uint64_t number, std::uint8_t parent, std::uint8_t merge) {
  ::vossel::client::HistoryRevisionEvent event;
  event.revision = filled32(id);
  event.number = number;
  event.parent = filled32(parent);
  event.merge_parent = filled32(merge);
  return VosselEvent{kHistoryRevisionKind, event};
}

VosselEvent text_meta(std::string key, std::string value) {
  ::vossel::client::MetadataEntry entry;
  entry.key = std::move(key);
  entry.type = ::vossel::client::MetadataValueType::Text;
  entry.bytes.assign(value.begin(), value.end());
  return VosselEvent{kMetadataEntryKind, entry};
}

// The value travels unsigned, so a negative time has to be cast by the caller.
VosselEvent number_meta(std::string key, std::uint64_t value) {
  ::vossel::client::MetadataEntry entry;
  entry.key = std::move(key);
  entry.type = ::vossel::client::MetadataValueType::U64;
  entry.number = value;
  return VosselEvent{kMetadataEntryKind, entry};
}

// Only the first 16 bytes are filled, which is why the expected branch text has 32 digits and not
// 64.
VosselEvent id_meta(std::string key, std::uint8_t b) {
  ::vossel::client::MetadataEntry entry;
  entry.key = std::move(key);
  entry.type = ::vossel::client::MetadataValueType::Id;
  std::fill(entry.fixed.begin(), entry.fixed.begin() + 16, b);
  return VosselEvent{kMetadataEntryKind, entry};
}

TEST(HistoryEntries, FromEvents) {
  // The message ahead of the first revision has no record to belong to and is dropped. The second
  // revision gets no message at all, which the merge default further down relies on.
  const std::vector<VosselEvent> events = {
      text_meta("message", "before any revision"),
      revision_event(0xa1, 2, 0xa0, 0x00),
      text_meta("message", "first text"),
      text_meta("message", "second text"),
      text_meta("created-by", "ann"),
      text_meta("committed-by", "bob"),
      text_meta("Tarnwick-User", ""),
      id_meta("branch", 0x0b),
      number_meta("timestamp", static_cast<std::uint64_t>(-1)),
      number_meta("fast-forward-merge", 1),
      text_meta("timestamp", "wrong type ignored"),
      revision_event(0xa0, 1, 0x00, 0xc3),
      text_meta("Tarnwick-User", "ann@studio"),
      number_meta("timestamp", 1999),
  };
  auto entries = history_entries_from_events(events, false);
  ASSERT_EQ(entries.size(), 2u);
  const HistoryEntry& top = entries[0];
  EXPECT_EQ(top.identifier, repeated("a1", 32));
  // In this converter a later value replaces an earlier one of the same key; the file history
  // converter keeps the first.
  EXPECT_EQ(top.message, "second text");
  EXPECT_EQ(top.creator, "ann");
  EXPECT_EQ(top.committer, "bob");
  EXPECT_EQ(top.user, std::nullopt);
  EXPECT_EQ(top.branch, repeated("0b", 16));
  // The cast makes -1 into 2^64 - 1; read back as signed it is -1 ms, which floors to second -1.
  // The text entry with the same key comes later and must not replace it, since its type is wrong.
  EXPECT_EQ(top.timestamp, -1);
  EXPECT_TRUE(top.fast_forward_merge);
  EXPECT_EQ(top.merge_parent, std::nullopt);
  EXPECT_EQ(top.number, 2u);
  EXPECT_TRUE(top.local);
  EXPECT_FALSE(top.on_server);

  HistoryEntry& merge = entries[1];
  EXPECT_EQ(merge.parent, std::string(64, '0')) << "an all-zero first parent stays";
  ASSERT_TRUE(merge.merge_parent.has_value());
  EXPECT_EQ(*merge.merge_parent, repeated("c3", 32));
  EXPECT_EQ(merge.user, "ann@studio");
  EXPECT_EQ(merge.timestamp, 1);
  // This step is separate from the conversion and changes the entry in place, which is why entries
  // is not const. It applies here because the entry has a merge parent and no message.
  default_merge_message(merge);
  EXPECT_EQ(merge.message, "merged changes");

  const auto server = history_entries_from_events(events, true);
  EXPECT_TRUE(server[0].on_server);
  EXPECT_FALSE(server[0].local);
}

// Other clients write these texts; the history reaches the page as JSON,
// whose writer refuses what is not UTF-8 and would drop the whole list.
TEST(HistoryEntries, TextsThatAreNotUtf8AreMadeValid) {
  // 0xE9 opens a three-byte UTF-8 sequence, but nothing follows it. The expected result has EF BF
  // BD, the encoding of U+FFFD, in its place.
  const std::string bad = "caf\xe9";
  const std::string fixed = "caf\xef\xbf\xbd";
  const std::vector<VosselEvent> events = {revision_event(0xa1, 2, 0xa0, 0x00), text_meta("message", bad),
                                           text_meta("created-by", bad), text_meta("committed-by", bad),
                                           text_meta("Tarnwick-User", bad)};
  const auto entries = history_entries_from_events(events, false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, fixed);
  EXPECT_EQ(entries[0].creator, fixed);
  EXPECT_EQ(entries[0].committer, fixed);
  EXPECT_EQ(entries[0].user, fixed);

  ::vossel::client::FileHistoryEntryEvent version;
  version.path = ::vossel::storage::EventText::copy("a.png");
  const std::vector<VosselEvent> file_events = {VosselEvent{kFileHistoryVersionKind, version},
                                                text_meta("message", bad), text_meta("created-by", bad),
                                                text_meta("Tarnwick-User", bad)};
  const auto versions = file_history_entries_from_events(file_events);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].message, fixed);
  EXPECT_EQ(versions[0].creator, fixed);
  EXPECT_EQ(versions[0].user, fixed);
}

TEST(HistoryEntries, MarkEntriesInSetAddsOneGenerationOfMergeParents) {
  auto entry = [](std::string id, std::optional<std::string> merge) {
    HistoryEntry e;
    e.identifier = std::move(id);
    e.merge_parent = std::move(merge);
    return e;
  };
  std::vector<HistoryEntry> entries = {entry("m", "p"), entry("p", "q"), entry("q", std::nullopt),
                                       entry("x", std::nullopt)};
  // m is in the set and brings in its merge parent p. p was not in the set itself, so its own
  // merge parent q stays unmarked, even though p comes before q in the list.
  mark_entries_in_set(entries, {"m"});
  EXPECT_TRUE(entries[0].on_server);
  EXPECT_TRUE(entries[1].on_server);
  EXPECT_FALSE(entries[2].on_server) << "only one generation";
  EXPECT_FALSE(entries[3].on_server);
}

TEST(FileHistoryEntries, FirstMetadataValueCounts) {
  ::vossel::client::FileHistoryEntryEvent version;
  version.path = ::vossel::storage::EventText::copy("Assets/a.png");
  version.revision = filled32(0x11);
  version.parent = filled32(0x10);
  version.second_parent = filled32(0x22);
  version.revision_number = 4;
  version.size = 300;
  // The address has two parts: 32 bytes of content hash, then 16 more. The first part alone
  // becomes content_hash, and both joined by a dash become content_locator.
  std::fill(version.address.begin(), version.address.begin() + 32, 0xab);
  std::fill(version.address.begin() + 32, version.address.end(), 0xcd);
  version.change = 3;
  version.previous_path = ::vossel::storage::EventText::copy("old/a.png");

  ::vossel::client::MetadataEntry first;
  first.key = "message";
  first.type = ::vossel::client::MetadataValueType::Text;
  ::vossel::client::MetadataEntry second = first;
  // second is a copy of first, so key and type agree and only the bytes differ; first itself keeps
  // its empty text.
  second.bytes = {'l', 'a', 't', 'e', 'r'};
  ::vossel::client::MetadataEntry stamp;
  stamp.key = "timestamp";
  stamp.type = ::vossel::client::MetadataValueType::U64;
  stamp.number = 5500;

  ::vossel::client::FileHistoryEntryEvent plain;
  plain.revision = filled32(0x10);
  // A change of 3 comes through as it is, but 7 is expected to read as 0.
  plain.change = 7;

  // second is used twice. After version it comes behind the empty message and is ignored; after
  // plain it is the first message and counts.
  const std::vector<VosselEvent> events = {
      VosselEvent{kFileHistoryVersionKind, version}, VosselEvent{kMetadataEntryKind, first},
      VosselEvent{kMetadataEntryKind, second}, VosselEvent{kMetadataEntryKind, stamp},
      VosselEvent{kFileHistoryVersionKind, plain}, VosselEvent{kMetadataEntryKind, second}};
  const auto entries = file_history_entries_from_events(events);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "Assets/a.png");
  EXPECT_EQ(entries[0].message, "merged changes") << "the first (empty) message stays, then the merge default";
  EXPECT_EQ(entries[0].timestamp, 5);
  EXPECT_EQ(entries[0].change, 3);
  EXPECT_EQ(entries[0].previous_path, "old/a.png");
  EXPECT_EQ(entries[0].size, 300u);
  EXPECT_EQ(entries[0].number, 4u);
  ASSERT_TRUE(entries[0].content_hash.has_value());
  EXPECT_EQ(entries[0].content_hash, repeated("ab", 32));
  EXPECT_EQ(entries[0].content_locator, repeated("ab", 32) + "-" + repeated("cd", 16));
  EXPECT_EQ(entries[1].message, "later");
  EXPECT_EQ(entries[1].change, 0);
  EXPECT_EQ(entries[1].content_hash, std::nullopt);
  EXPECT_EQ(entries[1].content_locator, std::nullopt);
  EXPECT_EQ(entries[1].merge_parent, std::nullopt);
  EXPECT_EQ(entries[1].previous_path, std::nullopt);
}

// Size and parent are derived from the node number: node 2 gets size 20 and parent 1, and node 0
// is its own parent.
VosselEvent dump_node(std::string path, std::uint32_t node, std::uint16_t flags, std::string detail) {
  ::vossel::storage::StateDumpNodeEvent event;
  event.path = ::vossel::storage::EventText::copy(path);
  event.node_id = node;
  event.parent_id = node == 0 ? 0 : node - 1;
  event.size = 10 * node;
  event.flags = flags;
  event.detail = ::vossel::storage::EventText::copy(detail);
  return VosselEvent{kDumpNodeKind, event};
}

TEST(DumpEntries, ContentAddressesChildCountsAndLookups) {
  // The detail text decides the content. "addr abc-12" gives the part before the dash, "child +3"
  // gives the number 3, and a count above 2^64 - 1 or a link gives 0.
  const std::vector<VosselEvent> events = {
      dump_node("/", 0, 0, "child 2"),        dump_node("dir/", 1, 0, "child +3"),
      dump_node("dir/a.txt", 2, 1, "addr abc-12"), dump_node("b.txt", 3, 1, "addr def"),
      dump_node("odd", 4, 0, "child 99999999999999999999"), dump_node("l", 5, 2, "link x 1"),
  };
  const auto entries = dump_entries_from_events(events);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].path, "");
  EXPECT_EQ(entries[0].content, (std::variant<std::string, std::uint64_t>(std::uint64_t{2})));
  EXPECT_EQ(entries[1].path, "dir");
  EXPECT_EQ(entries[1].content, (std::variant<std::string, std::uint64_t>(std::uint64_t{3})));
  EXPECT_EQ(entries[2].content, (std::variant<std::string, std::uint64_t>(std::string("abc"))));
  EXPECT_EQ(entries[2].size, 20u);
  EXPECT_EQ(entries[4].content, (std::variant<std::string, std::uint64_t>(std::uint64_t{0}))) << "overflow";
  EXPECT_EQ(entries[5].content, (std::variant<std::string, std::uint64_t>(std::uint64_t{0})));

  // This lookup works on the raw events and returns the address whole, with the part after the
  // dash. A node with a child count and a node that is not there both give nothing.
  EXPECT_EQ(address_for_node(events, 2), "abc-12");
  EXPECT_EQ(address_for_node(events, 1), std::nullopt);
  EXPECT_EQ(address_for_node(events, 9), std::nullopt);

  EXPECT_EQ(find_dump_entry(entries, "/dir/a.txt")->node, 2u);
  EXPECT_EQ(find_dump_entry(entries, "b.txt")->node, 3u);
  EXPECT_EQ(find_dump_entry(entries, "nowhere")->node, 2u) << "the first entry with an address";
  // The first two entries hold child counts only. dir matches by name yet is not returned, and
  // there is no entry with an address to fall back on.
  EXPECT_EQ(find_dump_entry(std::span(entries).first(2), "dir"), std::nullopt);
}

TEST(DiskMoves, FromEvents) {
  DiskMoveEvent move{42, filled32(0x0f)};
  // The same payload is sent under two kinds, so the single result shows that the kind number
  // selects the event.
  const std::vector<VosselEvent> events = {VosselEvent{kDiskMoveKind, move}, VosselEvent{83, move}};
  const auto moves = disk_move_entries_from_events(events);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].first, 42u);
  EXPECT_EQ(moves[0].second, repeated("0f", 32));
}

TEST(LookupCache, StoreReplaceAndLookup) {
  EXPECT_EQ(cache_lookup("shared-test-missing"), std::nullopt);
  cache_store("shared-test-key", "ann", 17);
  EXPECT_EQ(cache_lookup("shared-test-key"), (LookupCacheValue{"ann", 17}));
  // A stored value may itself hold no name. That differs from a miss, where the lookup returns
  // nothing and the number is absent too.
  cache_store("shared-test-key", std::nullopt, 3);
  EXPECT_EQ(cache_lookup("shared-test-key"), (LookupCacheValue{std::nullopt, 3}));
}

// The converters against the engine's own events: a real commit and history.
TEST(SharedWithEngine, CommitStatisticsRevisionAndHistory) {
  ::vossel::testing::TempDir dir;
  ::vossel::testing::EnvGuard env;
  // Set before the first engine call and pointed into the temporary directory, beside the working
  // copy.
  env.set("VOSSEL_GLOBAL_PATH", (dir / "global").string());
  const fs::path work = dir / "work";
  fs::create_directories(work);
  namespace vc = ::vossel::client;
  auto globals = vc::globals_for(work.string(), "tester");
  globals.local = 1;
  ASSERT_EQ(vc::repository::create(globals, {}, std::nullopt).wait(), 0);
  // The stream is a temporary, so it is closed and its five bytes are written out at the end of
  // this statement, before stage reads the file.
  std::ofstream(work / "a.txt") << "first";
  ASSERT_EQ(vc::file::stage(globals, vc::file::VosselFileStageArgs{{work.string()}, 1, 0}, std::nullopt).wait(), 0);

  vc::EventLog commit_log;
  vc::revision::VosselRevisionCommitWithMetadataArgs args;
  args.message = "first commit";
  // keys, values and formats are parallel lists: created-by goes with Ann, committed-by with Bob,
  // so the three lengths have to agree.
  args.keys = {"created-by", "committed-by", "Tarnwick-User"};
  args.values = {"Ann", "Bob", "ann@studio"};
  args.formats = {6, 6, 6};
  ASSERT_EQ(vc::revision::commit_with_metadata(globals, args, commit_log.callback()).wait(), 0);
  const auto commit_events = commit_log.take();
  const auto revision = commit_revision_from_events(commit_events, read_repository_id(work));
  ASSERT_TRUE(revision.has_value()) << revision.error().display();
  EXPECT_EQ(revision->size(), 64u);
  // This engine sends commit statistics only from paced commits; whatever
  // it sends must read as a summary.
  for (const auto& event : commit_events) {
    // The loop may find no such event, and the test still passes. When it finds one, the single
    // file holding "first" explains the counts of 1 and the 5 B.
    if (event.kind != kCommitStatisticsKind) continue;
    const auto text = format_stats_event_summary(event);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->starts_with("commit stats:\nfiles added=1 read=1 (5 B) committed=1 (5 B)")) << *text;
  }

  vc::EventLog history_log;
  ASSERT_EQ(vc::revision::history(globals, vc::revision::VosselRevisionHistoryArgs{}, history_log.callback()).wait(), 0);
  const auto history_events = history_log.take();
  const auto entries = history_entries_from_events(history_events, false);
  ASSERT_EQ(entries.size(), 1u);
  // The two ids come from separate engine calls, so this ties the commit converter to the history
  // converter.
  EXPECT_EQ(entries[0].identifier, *revision);
  EXPECT_EQ(entries[0].number, 1u);
  EXPECT_EQ(entries[0].parent, std::string(64, '0'));
  EXPECT_EQ(entries[0].merge_parent, std::nullopt);
  EXPECT_TRUE(entries[0].local);
  // The revision's metadata follows its record as kind 3 events.
  EXPECT_EQ(entries[0].message, "first commit");
  EXPECT_EQ(entries[0].creator, "Ann");
  EXPECT_EQ(entries[0].committer, "Bob");
  EXPECT_EQ(entries[0].user, "ann@studio");
}

}  // namespace
}  // namespace tw2::vossel
