#include <gtest/gtest.h>

#include <mutex>

#include "read_fixture.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel/read_history.hpp"
#include "tw2/vossel/read_history_walks.hpp"

namespace tw2::vossel::test {
namespace {

namespace lg = tw2::logging;

// The messages of the "app" target, with their level.
class AppRecords final : public lg::Collector {
 public:
  void collect(const lg::Event& event) override {
    if (event.target != "app") return;
    for (const auto& field : event.fields) {
      if (field.name != "message") continue;
      std::lock_guard lock(mutex_);
      if (const auto* text = std::get_if<lg::DebugText>(&field.value)) seen_.emplace_back(event.level, text->text);
    }
  }
  std::vector<std::pair<lg::Level, std::string>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<lg::Level, std::string>> seen_;
};

struct InstalledAppRecords {
  std::shared_ptr<AppRecords> records = std::make_shared<AppRecords>();
  InstalledAppRecords() { EXPECT_TRUE(lg::install_collector(records)); }
  ~InstalledAppRecords() { lg::uninstall_collector(records.get()); }
};

HistoryEntry entry(std::string id, std::int64_t timestamp, std::uint64_t number, bool local, bool on_server) {
  HistoryEntry e;
  e.identifier = std::move(id);
  e.timestamp = timestamp;
  e.number = number;
  e.local = local;
  e.on_server = on_server;
  return e;
}

std::vector<std::string> ids_of(const std::vector<HistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.identifier);
  return out;
}

TEST(MergeHistoryLists, DeduplicatesSortsAndCuts) {
  std::vector<HistoryEntry> local = {entry("a", 10, 1, true, false), entry("b", 30, 3, true, false),
                                     entry("c", 20, 2, true, false)};
  local[0].message = "local text";
  std::vector<HistoryEntry> server = {entry("a", 10, 1, false, true), entry("d", 20, 4, false, true)};
  server[0].message = "server text";
  const auto merged = merge_history_lists(local, server, std::nullopt);
  EXPECT_EQ(ids_of(merged), (std::vector<std::string>{"b", "d", "c", "a"}));
  EXPECT_TRUE(merged[3].local);
  EXPECT_TRUE(merged[3].on_server);
  EXPECT_EQ(merged[3].message, "local text");
  EXPECT_FALSE(merged[1].local);
  EXPECT_TRUE(merged[1].on_server);

  struct Case { std::size_t entries; std::optional<std::uint32_t> limit; std::size_t kept; };
  for (const Case c : {Case{8, 5u, 5}, Case{3, 5u, 3}, Case{5, 5u, 5}, Case{8, std::nullopt, 8}}) {
    std::vector<HistoryEntry> many;
    for (std::size_t i = 0; i < c.entries; ++i) many.push_back(entry(std::to_string(i), static_cast<std::int64_t>(i), i, true, false));
    const auto cut = merge_history_lists(many, {}, c.limit);
    ASSERT_EQ(cut.size(), c.kept) << c.entries;
    EXPECT_EQ(cut.front().identifier, std::to_string(c.entries - 1));
  }
}

TEST(HistoryQueryArgs, BranchWinsOverRevision) {
  const auto with_branch = history_query_args(HistoryQuery{"main", "rev", 7u});
  EXPECT_EQ(with_branch.branch, std::optional<std::string>("main"));
  EXPECT_FALSE(with_branch.revision);
  EXPECT_EQ(with_branch.length, 7u);
  const auto with_revision = history_query_args(HistoryQuery{std::nullopt, "rev", std::nullopt});
  EXPECT_EQ(with_revision.revision, std::optional<std::string>("rev"));
  EXPECT_FALSE(with_revision.branch);
  EXPECT_EQ(with_revision.length, 0u);
  EXPECT_EQ(with_revision.date, 0u);
}

using ReadHistory = EngineRepoFixture;

TEST_F(ReadHistory, OfflineProjectListsLocalHistoryWithoutWarnings) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  write_file(work / "a.txt", "one");
  const std::string first = commit_all(work, "first");
  write_file(work / "a.txt", "two");
  const std::string second = commit_all(work, "second");
  write_file(work / "a.txt", "three");
  const std::string third = commit_all(work, "third");

  InstalledAppRecords logs;
  HistoryRequest request;
  request.context = context_for(work);
  auto listed = backend_history(request);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{third, second, first}));
  for (const auto& e : *listed) {
    EXPECT_TRUE(e.local);
    EXPECT_FALSE(e.on_server);
  }
  EXPECT_TRUE(logs.records->seen().empty());

  // A known server head of the newest entry's branch marks its ancestors.
  auto newest_branch = backend_ancestors_from(request.context, third, 1u);
  ASSERT_TRUE(newest_branch);
  request.remote_heads = {{newest_branch->front().branch, second}};
  request.limit = 2;
  auto marked = backend_history(request);
  ASSERT_TRUE(marked) << marked.error().display();
  ASSERT_EQ(ids_of(*marked), (std::vector<std::string>{third, second}));
  EXPECT_FALSE((*marked)[0].on_server);
  EXPECT_TRUE((*marked)[1].on_server);

  // A known head that is not here: a debug record, nothing marked.
  request.remote_heads = {{newest_branch->front().branch, std::string(64, 'f')}};
  auto unresolved = backend_history(request);
  ASSERT_TRUE(unresolved);
  for (const auto& e : *unresolved) EXPECT_FALSE(e.on_server);
  const auto seen = logs.records->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<lg::Level, std::string>{lg::Level::Debug, std::string(kKnownRemoteHeadUnresolvable)}));
}

TEST_F(ReadHistory, LocalWalkFailureFailsTheOperation) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  HistoryRequest request;
  request.context = context_for(work);
  request.query.revision = "nosuch@LATEST";
  EXPECT_FALSE(backend_history(request));
}

}  // namespace
}  // namespace tw2::vossel::test
