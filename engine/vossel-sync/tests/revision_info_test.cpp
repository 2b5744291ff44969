// The revision info call's events over real commits: the identity, the
// revision's metadata entries, and one record per changed file (with that
// file's metadata when asked).

#include <gtest/gtest.h>

#include <map>

#include "local_commit.hpp"
#include "vossel/store_handles/metadata_blob.hpp"
#include "vossel/sync/revision_info.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::sync::test {
namespace {

namespace fs = std::filesystem;

struct InfoEvents {
  std::vector<RevisionIdentityEvent> identity;
  std::vector<std::string> metadata_keys;
  std::map<std::string, RevisionChangedFileEvent> files;
  std::vector<std::string> order;  // "163:path" and "3:key", as sent
};

class RevisionInfoTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  LocalInstance instance{dir / "work", {repository::RepositoryId{0x52, 0x49}, repository::InstanceId{0x01}}};

  Hash32 commit_with(const std::function<void()>& edit, const char* message) {
    edit();
    EXPECT_EQ(instance.stage_all(), "");
    auto committed = instance.commit(message);
    EXPECT_TRUE(committed) << committed.error().display();
    return committed.value_or(Hash32{});
  }

  std::pair<std::expected<void, RevisionInfoError>, InfoEvents> describe(std::optional<std::string> revision,
                                                                         bool delta, bool metadata) {
    InfoEvents events;
    auto result = instance.with_repository<std::expected<void, RevisionInfoError>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::expected<void, RevisionInfoError>> {
          SyncServices services;
          auto r = co_await describe_revision(*repo, services, revision, delta, metadata);
          for (const auto& e : instance.call().events()) {
            if (auto p = e.payload_as<RevisionIdentityEvent>()) events.identity.push_back(*p);
            if (auto p = e.payload_as<store_handles::MetadataEntry>()) {
              events.metadata_keys.push_back(p->key);
              events.order.push_back("3:" + p->key);
            }
            if (auto p = e.payload_as<RevisionChangedFileEvent>()) {
              events.files[std::string(p->path.view())] = *p;
              events.order.push_back("163:" + std::string(p->path.view()));
            }
          }
          co_return r;
        });
    return {std::move(result), std::move(events)};
  }
};

TEST_F(RevisionInfoTest, IdentityMetadataAndChangedFiles) {
  ASSERT_TRUE(instance.created());
  const fs::path work = instance.work();
  const Hash32 first = commit_with([&] {
    vossel::testing::write_file(work / "keep.txt", "kept");
    vossel::testing::write_file(work / "gone.txt", "going");
  }, "first");
  const Hash32 second = commit_with([&] {
    vossel::testing::write_file(work / "keep.txt", "kept and changed");
    vossel::testing::write_file(work / "new.txt", "new");
    fs::remove(work / "gone.txt");
  }, "second");

  // Identity and metadata only.
  auto [plain, plain_events] = describe(std::nullopt, false, false);
  ASSERT_TRUE(plain) << plain.error().display();
  ASSERT_EQ(plain_events.identity.size(), 1u);
  EXPECT_EQ(plain_events.identity[0].revision, second);
  EXPECT_EQ(plain_events.identity[0].parent, first);
  EXPECT_EQ(plain_events.identity[0].number, 2u);
  EXPECT_NE(std::find(plain_events.metadata_keys.begin(), plain_events.metadata_keys.end(), "message"),
            plain_events.metadata_keys.end());
  EXPECT_TRUE(plain_events.files.empty());

  // The delta: the deleted file from the parent with size 0.
  auto [with_delta, delta_events] = describe(error_set::to_lower_hex(second.data(), second.size()), true, false);
  ASSERT_TRUE(with_delta) << with_delta.error().display();
  ASSERT_TRUE(delta_events.files.contains("gone.txt"));
  EXPECT_EQ(delta_events.files["gone.txt"].kind, 2u);
  EXPECT_EQ(delta_events.files["gone.txt"].size, 0u);
  ASSERT_TRUE(delta_events.files.contains("new.txt"));
  EXPECT_EQ(delta_events.files["new.txt"].size, 3u);
  EXPECT_TRUE(delta_events.files["new.txt"].is_file);
  ASSERT_TRUE(delta_events.files.contains("keep.txt"));
  EXPECT_EQ(delta_events.files["keep.txt"].size, 16u);

  // Per-file metadata without the delta switch still walks the delta.
  auto [with_metadata, metadata_events] = describe(std::nullopt, false, true);
  ASSERT_TRUE(with_metadata) << with_metadata.error().display();
  EXPECT_EQ(metadata_events.files.size(), delta_events.files.size());

  // A staged move: kind 3 with the path it had in the parent revision.
  fs::rename(work / "new.txt", work / "moved.txt");
  auto record = instance.call().run(
      file::stage_move(work, file::VosselFileStageMoveArgs{(work / "new.txt").string(), (work / "moved.txt").string()}));
  ASSERT_EQ(record.code, 0) << std::string(record.message.ptr, record.message.len);
  error_set::free_error_record(record);
  auto moved = instance.commit("moved");
  ASSERT_TRUE(moved) << moved.error().display();
  auto [with_move, move_events] = describe(std::nullopt, true, false);
  ASSERT_TRUE(with_move) << with_move.error().display();
  ASSERT_TRUE(move_events.files.contains("moved.txt"));
  EXPECT_EQ(move_events.files["moved.txt"].kind, 3u);
  EXPECT_EQ(std::string(move_events.files["moved.txt"].old_path.view()), "new.txt");
  EXPECT_EQ(move_events.files["moved.txt"].size, 3u);

  // An unknown revision.
  auto [unknown, unknown_events] = describe("not-a-revision", false, false);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown_events.identity.empty());
}

}  // namespace
}  // namespace vossel::sync::test
