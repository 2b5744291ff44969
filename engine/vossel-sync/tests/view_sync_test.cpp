// A sync given a view brings the working copy to what the new view lets
// through, also for files the move between the two states leaves alone; and
// the target prefetch a repository's configuration asks for.

#include <fstream>

#include "state_test_support.hpp"
#include "sync_fixture.hpp"
#include "../testing/vossel/state/testing/read_only_remote.hpp"
#include "vossel/storage/fragment_header.hpp"
#include "vossel/config/config_record.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"
#include "vossel/filter/repository_filter.hpp"
#include "vossel/state/modified_time_table.hpp"
#include "vossel/sync/target_prefetch.hpp"
#include "vossel/sync/view_change.hpp"
#include "vossel/sync/sync_realize.hpp"
#include "vossel/testing/log_capture.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace vossel::sync::test {
namespace {

const Tree kViewOne = files({{"a.txt", "one"}, {"keep/b.txt", "bee"}, {"old.txt", "old"}});
const Tree kViewTwo = files({{"a.txt", "two"}, {"keep/b.txt", "bee"}, {"new/c.txt", "sea"}});

// A storage remote that serves the repository's own store: whatever a read
// asks of it is held locally already.
class OwnStoreRemote final : public state::testing::ReadOnlyRemote {
 public:
  explicit OwnStoreRemote(std::shared_ptr<store::ImmutableStorage> store) : store_(std::move(store)) {}

  asio::awaitable<session::TransportResult<session::RemoteFragment>> get(std::uint32_t,
                                                                        storage::Address address) override {
    auto got = co_await store_->get_fragment(kIds.repository, address);
    if (!got) co_return std::unexpected(error_set::TransportError::make(error_set::AddressNotFound{{address.hash, address.tail}}));
    co_return session::RemoteFragment{got->header, std::move(got->payload)};
  }
  asio::awaitable<session::TransportResult<std::array<std::byte, 16>>> get_metadata(storage::Address address) override {
    auto got = co_await store_->read_metadata(kIds.repository, address);
    if (!got || got->level == storage::MatchLevel::MatchNone)
      co_return std::unexpected(error_set::TransportError::make(error_set::AddressNotFound{{address.hash, address.tail}}));
    co_return storage::encode_fragment_header(got->header);
  }

 private:
  std::shared_ptr<store::ImmutableStorage> store_;
};

class ViewSync : public SyncFixture {
 protected:
  Hash32 first{};
  Hash32 second{};

  void SetUp() override {
    SyncFixture::SetUp();
    first = commit(kViewOne);
    second = commit(kViewTwo, first);
  }

  // A sync to `revision` with a view of `rules`; afterwards the repository
  // handle reads its filter again, as the next call's open would.
  SyncResult<void> sync_with_view(const Hash32& revision, const std::string& rules, bool forward = false) {
    const fs::path view = dir / "next-view";
    std::ofstream(view, std::ios::binary | std::ios::trunc) << rules;
    SyncRequest request;
    request.revision = hex_of(revision);
    request.view = view.string();
    request.forward_changes = forward;
    auto synced = sync(request);
    auto reread = filter::compose_repository_filter(filter::read_working_copy_ignore_text(work),
                                                    repo->engine_folder / "view", repo->engine_folder / "ignore");
    EXPECT_TRUE(reread);
    repo->filter = std::make_shared<const filter::RepositoryFilter>(std::move(*reread));
    return synced;
  }

  std::vector<std::string> files_on_disk() {
    std::vector<std::string> out;
    for (const auto& [path, entry] : disk())
      if (fs::is_regular_file(work / path)) out.push_back(path + "=" + realize::test::read_whole(work / path));
    return out;
  }
};

TEST_F(ViewSync, TheNewViewReachesFilesTheStatesShareAndTheDeltaAlike) {
  struct Step {
    const char* name;
    const Hash32* revision;
    const char* rules;
    std::vector<std::string> files;
    const char* folder_gone = nullptr;
  };
  const Step steps[] = {
      {"narrowed on the same revision", &first, "keep/\n", {"a.txt=one", "old.txt=old"}, "keep"},
      {"widened again", &first, "", {"a.txt=one", "keep/b.txt=bee", "old.txt=old"}},
      {"moved with a view that keeps the new folder out",
       &second,
       "new/\n",
       {"a.txt=two", "keep/b.txt=bee"}},
      {"swapped: an unchanged file goes, a kept-out one comes",
       &second,
       "keep/\n",
       {"a.txt=two", "new/c.txt=sea"}},
      {"back with the first view, the delta and the view at once",
       &first,
       "a.txt\n",
       {"keep/b.txt=bee", "old.txt=old"}},
  };
  check_out(kViewOne, first);
  for (const Step& step : steps) {
    auto synced = sync_with_view(*step.revision, step.rules);
    ASSERT_TRUE(synced) << step.name << ": " << synced.error().display();
    EXPECT_EQ(files_on_disk(), step.files) << step.name;
    EXPECT_EQ(anchor().revision, *step.revision) << step.name;
    EXPECT_EQ(realize::test::read_whole(repo->engine_folder / "view"), step.rules) << step.name;
    if (step.folder_gone) {
      EXPECT_FALSE(fs::exists(work / step.folder_gone)) << step.name << ": a folder the view empties goes";
    }
  }
}

TEST_F(ViewSync, ALocalEditTheNewViewWouldRemoveIsRefusedOrKept) {
  check_out(kViewOne, first);
  std::ofstream(work / "keep/b.txt", std::ios::binary | std::ios::trunc) << "mine";
  auto refused = sync_with_view(first, "keep/\n");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::LocalModifications>()) << refused.error().display();
  EXPECT_EQ(realize::test::read_whole(work / "keep/b.txt"), "mine");
  EXPECT_FALSE(fs::exists(repo->engine_folder / "view")) << "a refused sync writes no view";

  ASSERT_TRUE(sync_with_view(first, "keep/\n", /*forward=*/true));
  EXPECT_EQ(realize::test::read_whole(work / "keep/b.txt"), "mine") << "a forwarded edit stays";
  EXPECT_EQ(realize::test::read_whole(work / "old.txt"), "old");
}

// A file the new view keeps out is looked up in the current state; a lookup
// the sign-in refuses fails the calculation. Taken for a file the working
// copy never held, its removal would be left out and the sync answer success
// with the file still on disk.
TEST_F(ViewSync, ACurrentStateTheSignInKeepsUnreadableFailsTheViewChanges) {
  const fs::path view = dir / "narrow-view";
  std::ofstream(view, std::ios::binary | std::ios::trunc) << "keep/\n";
  auto narrowed = filter::compose_repository_filter(std::nullopt, view, repo->engine_folder / "ignore");
  ASSERT_TRUE(narrowed);
  auto open = [&] { return call.run(state::open_state_header(*repo->access, first)).value(); };
  ViewChangeInputs inputs;
  inputs.access = repo->access;
  inputs.current = open();
  inputs.target = open();
  inputs.new_filter = &*narrowed;
  // Also reads the whole target into its state, so that below only the
  // current state needs the store.
  auto readable = call.run(view_changes(inputs));
  ASSERT_TRUE(readable) << readable.error().display();
  ASSERT_EQ(readable->size(), 1u);
  EXPECT_EQ(path::path_ref_as_str((*readable)[0].from.mapping.path), "keep/b.txt");

  auto refusing = std::make_shared<state::StoreAccess>(*repo->access);
  refusing->store = vossel::state::test::open_store(dir / "empty-store");
  refusing->connection = nullptr;
  refusing->connection_error = error_set::TransportError::make(error_set::NotAuthenticated{});
  inputs.access = refusing;
  inputs.current = open();
  auto refused = call.run(view_changes(inputs));
  ASSERT_FALSE(refused) << refused->size() << " records";
  EXPECT_TRUE(refused.error().is<error_set::NotAuthenticated>()) << refused.error().display();
}

TEST(ViewFile, ARepositoryWithoutAnEngineFolderWritesNone) {
  repository::Repository nowhere;
  asio::io_context io;
  auto written = asio::co_spawn(io, write_view_file(nowhere, "rules"), asio::use_future);
  io.run();
  auto result = written.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "repository context has no dot vossel path");
  EXPECT_FALSE(fs::exists("view"));
}

// The message goes on to the application as text: a folder name that is not
// UTF-8 shows with replacement characters, as the read of the view file shows it.
TEST(ViewFile, AFailedWriteNamesTheFileAsText) {
  vossel::testing::TempDir dir;
  repository::Repository repository;
  repository.engine_folder = dir.path() / "gone-\xff";
  asio::io_context io;
  auto written = asio::co_spawn(io, write_view_file(repository, "rules"), asio::use_future);
  io.run();
  auto result = written.get();
  ASSERT_FALSE(result);
  const std::string shown = result.error().display();
  EXPECT_TRUE(error_set::is_valid_utf8(shown)) << shown;
  EXPECT_TRUE(shown.starts_with("Failed to write view filter " + dir.path().string() + "/gone-\xEF\xBF\xBD/view: "))
      << shown;
}

TEST_F(ViewSync, ADryRunWithAViewChangesNoFile) {
  check_out(kViewOne, first);
  call.context->dry_run = true;
  auto synced = sync_with_view(first, "keep/\n");
  call.context->dry_run = false;
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_FALSE(fs::exists(repo->engine_folder / "view"));
  EXPECT_EQ(disk(), realize::test::expected_image(kViewOne));
}

// The files a sync writes get their new times in the instance's bucket
// files as in the store: a time the bucket files kept for the content the
// sync replaced never survives it.
TEST_F(ViewSync, TheBucketFilesLearnTheTimesOfTheFilesASyncWrites) {
  check_out(kViewOne, first);
  const auto key = state::modified_time_cache_key("a.txt");
  {
    state::ModifiedTimeTable stale(repo->engine_folder / "records");
    stale.set_modified_time(key, 1);
    stale.merge_modified_time_records(key[0], {});
    stale.write_modified_time_records();
  }
  repo->modified_time_table = std::make_shared<state::ModifiedTimeTable>(repo->engine_folder / "records");
  SyncRequest request;
  request.revision = hex_of(second);
  ASSERT_TRUE(sync(request));
  ASSERT_EQ(realize::test::read_whole(work / "a.txt"), "two");

  const auto stored = call.run(state::read_modified_time_record(*repo->record->stores.mutable_store, kIds.repository,
                                                                path::vossel_path_value_from_str("a.txt")));
  state::ModifiedTimeTable reopened(repo->engine_folder / "records");
  const auto kept = reopened.get_modified_time(key).value;
  EXPECT_NE(kept, std::optional<std::uint64_t>(1)) << "the replaced content's time is gone";
  EXPECT_EQ(kept, stored) << "the bucket files and the store agree";
}

TEST_F(ViewSync, TheConfiguredPrefetchReadsTheTargetsBlocksAndNameTables) {
  // The prefetch caches through the repository's storage connection.
  auto connected = std::make_shared<state::StoreAccess>(*repo->access);
  connected->connection = std::make_shared<OwnStoreRemote>(repo->access->store);
  connected->connection_error.reset();
  repo->access = connected;
  for (const bool wanted : {false, true}) {
    check_out(kViewOne, first);
    config::SyncConfig sync_config;
    sync_config.prefetch_tree = wanted;
    repo->config.sync = sync_config;
    vossel::testing::LogCapture logs(base::kLogInfo, kStateLogTarget);
    SyncRequest request;
    request.revision = hex_of(second);
    ASSERT_TRUE(sync(request));
    EXPECT_EQ(disk(), realize::test::expected_image(kViewTwo));
    const auto lines = logs.texts();
    std::vector<std::string> prefetched;
    for (const auto& line : lines)
      if (line.find("Prefetched ") != std::string::npos) prefetched.push_back(line);
    if (!wanted) {
      EXPECT_TRUE(prefetched.empty()) << "off unless configured";
      continue;
    }
    ASSERT_EQ(prefetched.size(), 2u);
    EXPECT_NE(prefetched[0].find(" tree blocks in "), std::string::npos) << prefetched[0];
    EXPECT_EQ(prefetched[0].find("Prefetched 0 of"), std::string::npos) << "a state has blocks: " << prefetched[0];
    EXPECT_NE(prefetched[1].find(" name tables in "), std::string::npos) << prefetched[1];
    for (const auto& line : prefetched) {
      // "Prefetched N of N ...": every listed record was read.
      const auto of = line.find(" of ");
      const auto start = line.find("Prefetched ") + 11;
      const std::string read = line.substr(start, of - start);
      const std::string listed = line.substr(of + 4, line.find(' ', of + 4) - of - 4);
      EXPECT_EQ(read, listed) << line;
    }
  }
}

}  // namespace
}  // namespace vossel::sync::test
