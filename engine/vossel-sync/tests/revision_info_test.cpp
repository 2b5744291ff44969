// The revision info call's events over real commits: the identity, the
// revision's metadata entries, and one record per changed file (with that
// file's metadata when asked).

#include <gtest/gtest.h>

#include <map>

#include "local_commit.hpp"
#include "vossel/commit/delta_block.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/store_handles/metadata_blob.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/sync/revision_info.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::sync::test {
namespace {

namespace fs = std::filesystem;

// Holds what one describe() call sent, sorted by payload type, so that a test can commit through
// LocalInstance, describe a revision and check the identity, metadata keys and file records
// separately. `files` is keyed by path, so a second record for the same path replaces the first.
struct InfoEvents {
  std::vector<RevisionIdentityEvent> identity;
  std::vector<std::string> metadata_keys;
  std::map<std::string, RevisionChangedFileEvent> files;
  std::vector<std::string> order;  // "163:path" and "3:key", as sent
};

class RevisionInfoTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  // Declared after `dir`, whose path it uses; members are destroyed in reverse order, so the
  // instance goes before its folder.
  LocalInstance instance{dir / "work", {repository::RepositoryId{0x52, 0x49}, repository::InstanceId{0x01}}};

  // Runs the edit, stages the whole working copy and commits. It returns a value, so failures are
  // reported with EXPECT and a failed commit yields the zero hash.
  Hash32 commit_with(const std::function<void()>& edit, const char* message) {
    edit();
    EXPECT_EQ(instance.stage_all(), "");
    auto committed = instance.commit(message);
    EXPECT_TRUE(committed) << committed.error().display();
    return committed.value_or(Hash32{});
  }

  // Returns the events beside the result, not inside it, so a test can also see what was sent
  // before a call failed. Without a revision the call describes the current one.
  std::pair<std::expected<void, RevisionInfoError>, InfoEvents> describe(std::optional<std::string> revision,
                                                                         bool delta, bool metadata) {
    InfoEvents events;
    auto result = instance.with_repository<std::expected<void, RevisionInfoError>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::expected<void, RevisionInfoError>> {
          SyncServices services;
          auto r = co_await describe_revision(*repo, services, revision, delta, metadata);
          // Read inside the body, because with_repository drains the events once the body is done
          // and they would be lost to the caller. Draining after each call also keeps events of
          // earlier commits out of this list.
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
  // Between them the two commits give the second revision one changed, one added and one deleted
  // file.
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
  // The first commit has number 1, so its child has 2.
  EXPECT_EQ(plain_events.identity[0].number, 2u);
  // Only the presence of the message is checked, as a commit may record other entries too.
  EXPECT_NE(std::find(plain_events.metadata_keys.begin(), plain_events.metadata_keys.end(), "message"),
            plain_events.metadata_keys.end());
  EXPECT_TRUE(plain_events.files.empty());

  // The delta: the deleted file from the parent with size 0.
  auto [with_delta, delta_events] = describe(error_set::to_lower_hex(second.data(), second.size()), true, false);
  ASSERT_TRUE(with_delta) << with_delta.error().display();
  ASSERT_TRUE(delta_events.files.contains("gone.txt"));
  // Kind 2 marks the deletion.
  EXPECT_EQ(delta_events.files["gone.txt"].kind, 2u);
  EXPECT_EQ(delta_events.files["gone.txt"].size, 0u);
  ASSERT_TRUE(delta_events.files.contains("new.txt"));
  EXPECT_EQ(delta_events.files["new.txt"].size, 3u);
  EXPECT_TRUE(delta_events.files["new.txt"].is_file);
  ASSERT_TRUE(delta_events.files.contains("keep.txt"));
  // The size is that of the new content: "kept and changed" has 16 bytes, the old "kept" had 4.
  EXPECT_EQ(delta_events.files["keep.txt"].size, 16u);

  // Per-file metadata without the delta switch still walks the delta.
  auto [with_metadata, metadata_events] = describe(std::nullopt, false, true);
  ASSERT_TRUE(with_metadata) << with_metadata.error().display();
  // Asking for file metadata alone must report as many files as the delta did.
  EXPECT_EQ(metadata_events.files.size(), delta_events.files.size());

  // A staged move: kind 3 with the path it had in the parent revision.
  fs::rename(work / "new.txt", work / "moved.txt");
  // The file has already been renamed on disk; this call records the two paths as one move.
  auto record = instance.call().run(
      file::stage_move(work, file::VosselFileStageMoveArgs{(work / "new.txt").string(), (work / "moved.txt").string()}));
  ASSERT_EQ(record.code, 0) << std::string(record.message.ptr, record.message.len);
  // Freed only after the ASSERT above has read the message through the record's pointer.
  error_set::free_error_record(record);
  auto moved = instance.commit("moved");
  ASSERT_TRUE(moved) << moved.error().display();
  auto [with_move, move_events] = describe(std::nullopt, true, false);
  ASSERT_TRUE(with_move) << with_move.error().display();
  ASSERT_TRUE(move_events.files.contains("moved.txt"));
  EXPECT_EQ(move_events.files["moved.txt"].kind, 3u);
  EXPECT_EQ(std::string(move_events.files["moved.txt"].old_path.view()), "new.txt");
  // The move leaves the content alone, so the size is still the 3 bytes of "new".
  EXPECT_EQ(move_events.files["moved.txt"].size, 3u);

  // An unknown revision.
  auto [unknown, unknown_events] = describe("not-a-revision", false, false);
  ASSERT_FALSE(unknown);
  // The revision is resolved before anything is sent, so a failed lookup leaves no identity event.
  EXPECT_TRUE(unknown_events.identity.empty());
}

// A stored blob that is not metadata (its header is wrong) is reported as
// unreadable, never decoded into entries.
TEST_F(RevisionInfoTest, AReportReadsOnlyACheckedMetadataBlob) {
  ASSERT_TRUE(instance.created());
  std::vector<std::uint8_t> blob;
  const std::string message = "hello";
  ASSERT_TRUE(store_handles::append_metadata_entry(
      blob, "message", std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
      store_handles::MetadataValueType::Text));
  std::vector<std::uint8_t> wrong_magic = blob;
  // Flips a single bit in byte 3. Length and entry bytes stay equal to the good blob, so only the
  // header can make the difference.
  wrong_magic[3] ^= 0x01;
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool reported;
  } cases[] = {{"metadata", blob, true}, {"wrong magic", wrong_magic, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool reported = instance.with_repository<bool>(
        [&](repository::SharedRepository repo) -> asio::awaitable<bool> {
          // Both blobs are stored as plain records, and storing must succeed for both; the check
          // under test happens on reading.
          auto stored = co_await state::store_state_record(*repo->access, c.bytes);
          EXPECT_TRUE(stored);
          // False is also the expected answer for the wrong magic, but the EXPECT above has
          // already failed the test by then.
          if (!stored) co_return false;
          auto read = co_await read_revision_metadata_for_report(*repo->access, *stored);
          if (read) {
            // The report gets the blob's bytes exactly as stored, not decoded entries.
            EXPECT_EQ(*read, c.bytes);
          }
          co_return read.has_value();
        });
    EXPECT_EQ(reported, c.reported);
  }
}

// A revision whose parent cannot be read, with a move listed before a
// deletion: the move is reported without its old path, and the deletion,
// which needs the parent, fails with the parent's own failure.
TEST_F(RevisionInfoTest, AnUnreadableParentFailsTheDeletionAfterAMoveWithItsOwnFailure) {
  ASSERT_TRUE(instance.created());
  const fs::path work = instance.work();
  const Hash32 first = commit_with([&] { vossel::testing::write_file(work / "keep.txt", "kept"); }, "first");
  const Hash32 second = commit_with([&] { vossel::testing::write_file(work / "new.txt", "new"); }, "second");
  // A failed commit gives the zero hash, so two failures would compare equal and stop the test
  // here.
  ASSERT_NE(first, second);
  // No state is stored under this hash.
  const Hash32 missing_parent{0xAB, 0xCD};

  struct Rewritten {
    Hash32 revision{};
    std::optional<error_set::KindId> parent_failure;
  };
  // Builds the revision by hand: it opens `second`, replaces its delta and its parent, and stores
  // the result as a new state. Each early co_return leaves `revision` zero, which the ASSERT after
  // the call catches.
  const Rewritten rewritten = instance.with_repository<Rewritten>(
      [&](repository::SharedRepository repo) -> asio::awaitable<Rewritten> {
        Rewritten out;
        const state::StoreAccess& access = *repo->access;
        auto unreadable = co_await state::open_state_header(access, missing_parent);
        // Opening the parent directly gives the failure that the revision info call is later
        // expected to pass on.
        if (!unreadable) out.parent_failure = unreadable.error().kind();
        auto opened = co_await state::open_state_header(access, second);
        EXPECT_TRUE(opened);
        if (!opened) co_return out;
        auto node = co_await state::find_node_by_path(**opened, access, "new.txt", {});
        EXPECT_TRUE(node);
        if (!node) co_return out;
        std::vector<std::uint8_t> delta;
        // The order matters: the move (3) must be reported before the deletion (2) fails. Both
        // records name the same node, that of new.txt.
        for (const std::uint16_t kind : {std::uint16_t{3}, std::uint16_t{2}}) {
          const std::uint32_t id = node->node;
          // Each record is 12 bytes: the node id with its lowest byte first, four zero bytes, the
          // kind, and three more zero bytes. For node 5 the move is 05 00 00 00, 00 00 00 00, 03
          // 00 00 00.
          for (int i = 0; i < 4; ++i) delta.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
          for (int i = 0; i < 4; ++i) delta.push_back(0);
          delta.push_back(static_cast<std::uint8_t>(kind));
          delta.push_back(0);
          delta.push_back(0);
          delta.push_back(0);
        }
        auto stored_delta = co_await state::store_state_record(access, delta);
        EXPECT_TRUE(stored_delta);
        if (!stored_delta) co_return out;
        // The 2 matches the two records built above.
        EXPECT_TRUE(co_await commit::set_state_delta_block(**opened, access, *stored_delta, 2));
        (*opened)->update_header([&](state::StateHeader& h) { h.base_state = missing_parent; });
        (*opened)->mark_dirty();
        // Comes after the delta, the parent and the dirty mark are set, so the stored revision has
        // them all.
        auto stored = co_await state::store_state(**opened, access);
        EXPECT_TRUE(stored);
        if (stored) out.revision = *stored;
        co_return out;
      });
  ASSERT_NE(rewritten.revision, Hash32{});
  // Stops the test before the optional is dereferenced below.
  ASSERT_TRUE(rewritten.parent_failure) << "the parent must be unreadable";

  auto [described, events] = describe(error_set::to_lower_hex(rewritten.revision.data(), rewritten.revision.size()),
                                      true, false);
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error().kind(), *rewritten.parent_failure) << described.error().display();
  ASSERT_TRUE(events.files.contains("new.txt"));
  // Still kind 3, so no later record for the same path has replaced the move in the map.
  EXPECT_EQ(events.files["new.txt"].kind, 3u);
  // The old path would have come from the parent, so it stays empty and the move itself does not
  // fail.
  EXPECT_EQ(std::string(events.files["new.txt"].old_path.view()), "");
}

}  // namespace
}  // namespace vossel::sync::test
