// Synchronising across a re-pinned link: the link's folder follows the
// linked repository from the old pin to the new one; a local change the pin
// change would lose refuses the sync before anything there changes, and one
// elsewhere in the folder stays as it is.

#include "sync_fixture.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"

namespace vossel::sync::test {
namespace {

using namespace std::literals;

// Ties the two halves of each test together: `linked_states` builds the linked repository's states
// under this id, and commit_with_link writes the same id into the link node beside the pin. A test
// commits two revisions that differ only in the pin, puts the first on disk, makes the second the
// local latest and calls sync().
constexpr state::RepositoryId kLinked{0x4c, 0x4e, 0x4b};

class LinkPinSync : public SyncFixture {
 protected:
  // Built in SetUp because it needs the base fixture's `repo`. It writes to that repository's own
  // immutable store, so the linked states lie beside the linking ones.
  std::unique_ptr<realize::test::StateBuilder> linked_states;

  void SetUp() override {
    SyncFixture::SetUp();
    linked_states = std::make_unique<realize::test::StateBuilder>(repo->record->stores.immutable, kLinked, kLinked);
  }

  // A stored state of the linked repository.
  Hash32 linked_revision(const Tree& tree) {
    // The captures live in the temporary lambda, not in the coroutine. That holds because run()
    // returns the finished result before the full expression ends.
    return call.run([&]() -> asio::awaitable<Hash32> {
      auto built = co_await linked_states->build(tree);
      // EXPECT, because ASSERT expands to a plain return, which a coroutine may not contain.
      EXPECT_TRUE(built) << built.error().display();
      auto stored = co_await state::store_state(**built, *linked_states->access());
      EXPECT_TRUE(stored) << stored.error().display();
      co_return *stored;
    }());
  }

  // A revision of `tree` with a link at "lib" pinning `pin` at its root.
  Hash32 commit_with_link(const Tree& tree, const Hash32& pin, const Hash32& parent = {}) {
    return call.run([&]() -> asio::awaitable<Hash32> {
      auto built = co_await states->build(tree);
      EXPECT_TRUE(built) << built.error().display();
      state::Node link;
      link.flags = state::node_flags::Link;
      // The hash must come from the same name that is passed to attach_child_node below, here
      // "lib".
      link.name_hash = state::hash_node_name("lib");
      std::copy(pin.begin(), pin.end(), link.address.begin());
      // The address holds two parts: the pinned revision in bytes 0 to 31, then the linked
      // repository's id from byte 32 on.
      std::copy(kLinked.begin(), kLinked.end(), link.address.begin() + 32);
      auto attached = co_await state::attach_child_node(**built, *repo->access, state::ROOT_NODE, link, "lib");
      EXPECT_TRUE(attached) << attached.error().display();
      std::vector<std::uint8_t> metadata;
      EXPECT_TRUE(store_handles::append_metadata_entry(metadata, "branch", kMain, store_handles::MetadataValueType::Id));
      auto digest = co_await state::poll_write_metadata(*repo->access, metadata);
      std::uint64_t number = 1;
      // A zero hash stands for no parent and leaves the number at 1. With a parent the number is
      // the parent's plus one, so `first` gets 1 and `second` gets 2.
      if (parent != Hash32{})
        number = (co_await state::open_state_header(*repo->access, parent)).value()->header().revision_number + 1;
      (*built)->update_header([&](state::StateHeader& h) {
        // Set before store_state below, so the stored revision carries its number, parent and
        // metadata.
        h.revision_number = number;
        h.base_state = parent;
        h.revision_metadata = digest.value_or(Hash32{});
      });
      auto stored = co_await state::store_state(**built, *repo->access);
      EXPECT_TRUE(stored) << stored.error().display();
      co_return *stored;
    }());
  }
};

const Tree kOwn = files({{"readme.txt", "top"}});
// Going from kPinA to kPinB gives one path of each sort: a.txt changes but stays three bytes long,
// src/b.txt is the same, src/gone.txt goes and src/new.txt appears.
const Tree kPinA = files({{"a.txt", "one"}, {"src/b.txt", "bee"}, {"src/gone.txt", "bye"}});
const Tree kPinB = files({{"a.txt", "two"}, {"src/b.txt", "bee"}, {"src/new.txt", "fresh"}});

TEST_F(LinkPinSync, TheLinkFolderFollowsTheNewPin) {
  const Hash32 first = commit_with_link(kOwn, linked_revision(kPinA));
  const Hash32 second = commit_with_link(kOwn, linked_revision(kPinB), first);
  check_out(kOwn, first);
  // kOwn has no entry under lib, so the files of the old pin are written there by hand.
  realize::test::write_tree(kPinA, work / "lib");
  set_local_latest(second);

  auto synced = sync();
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(anchor().revision, second);
  // The whole image is compared, so a src/gone.txt left behind would fail here too.
  EXPECT_EQ(disk(), realize::test::expected_image(files({{"readme.txt", "top"},
                                                          {"lib/a.txt", "two"},
                                                          {"lib/src/b.txt", "bee"},
                                                          {"lib/src/new.txt", "fresh"}})));
}

TEST_F(LinkPinSync, AnEditInsideTheLinkFolderRefusesTheSync) {
  const Hash32 first = commit_with_link(kOwn, linked_revision(kPinA));
  const Hash32 second = commit_with_link(kOwn, linked_revision(kPinB), first);
  check_out(kOwn, first);
  realize::test::write_tree(kPinA, work / "lib");
  // a.txt is also a file the new pin changes, so going on would overwrite the edit.
  std::ofstream(work / "lib/a.txt", std::ios::binary | std::ios::trunc) << "mine";
  set_local_latest(second);

  auto synced = sync();
  ASSERT_FALSE(synced) << "the sync went over an edit inside the link folder";
  EXPECT_EQ(synced.error().kind(), error_set::KindId::LocalModifications) << synced.error().display();
  EXPECT_EQ(realize::test::read_whole(work / "lib/a.txt"), "mine");
  // Nobody edited this file and the new pin drops it, so finding it shows that the refusal came
  // before any deletion.
  EXPECT_TRUE(fs::exists(work / "lib/src/gone.txt"));
  EXPECT_EQ(anchor().revision, first);
}

// One local change in the link folder, at a path the move from kPinA to
// kPinB touches (a.txt changed, src/gone.txt deleted, src/new.txt added) or
// at one it does not.
struct LinkLocalChangeCase {
  const char* name;
  const char* path;  // below "lib"
  // A view keeps its length, so the content with a zero byte in it counts all 10 bytes; built from
  // a plain C string it would end after 5.
  std::string_view content;
  bool refuses;
};

const LinkLocalChangeCase kLinkLocalChangeCases[] = {
    {"an edit of a file the new pin changes", "a.txt", "mine", true},
    {"an edit of a file the new pin deletes", "src/gone.txt", "mine", true},
    {"an untracked file where the new pin adds one", "src/new.txt", "mine", true},
    {"an edit of a file the pin change leaves alone", "src/b.txt", "mine\n\0kept"sv, false},
    {"an untracked file in a folder the pin change touches", "src/notes.txt", "my notes", false},
    {"an untracked file in a new folder", "mine/notes.txt", "my notes", false},
};

TEST_F(LinkPinSync, OnlyLocalChangesThePinChangeWouldLoseRefuseTheSync) {
  const Hash32 first = commit_with_link(kOwn, linked_revision(kPinA));
  const Hash32 second = commit_with_link(kOwn, linked_revision(kPinB), first);
  for (const LinkLocalChangeCase& c : kLinkLocalChangeCases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // All cases share one fixture, so each starts by clearing the files the case before left in
    // the link folder. check_out then brings the anchor back to `first`, which a successful case
    // has moved to `second`.
    fs::remove_all(work / "lib", ec);
    check_out(kOwn, first);
    realize::test::write_tree(kPinA, work / "lib");
    const std::string content(c.content);
    // Needed for mine/notes.txt, whose folder kPinA does not have.
    fs::create_directories((work / "lib" / c.path).parent_path());
    std::ofstream(work / "lib" / c.path, std::ios::binary | std::ios::trunc) << content;
    set_local_latest(second);

    std::map<std::string, std::string> expected{{"readme.txt", "top"}};
    // A refused sync must leave the old pin's files, a successful one the new pin's. Binding to a
    // const reference keeps the chosen temporary map alive.
    const auto& pin = c.refuses ? std::map<std::string, std::string>{{"a.txt", "one"}, {"src/b.txt", "bee"}, {"src/gone.txt", "bye"}}
                                : std::map<std::string, std::string>{{"a.txt", "two"}, {"src/b.txt", "bee"}, {"src/new.txt", "fresh"}};
    for (const auto& [path, text] : pin) expected["lib/" + path] = text;
    // Laid over the pin's files last, so the local change wins in both outcomes. For the src/b.txt
    // case lib/a.txt is expected as "two" while lib/src/b.txt keeps the edit.
    expected[std::string("lib/") + c.path] = content;

    auto synced = sync();
    if (c.refuses) {
      ASSERT_FALSE(synced) << "the sync went over the local change";
      EXPECT_EQ(synced.error().kind(), error_set::KindId::LocalModifications) << synced.error().display();
      // The error must name both the file in the way and the link it holds back.
      EXPECT_TRUE(vossel::testing::has_context(synced.error(), std::string("Local changes at lib/") + c.path +
                                                                   " keep the link at lib in place"))
          << synced.error().display();
      EXPECT_EQ(anchor().revision, first);
    } else {
      ASSERT_TRUE(synced) << synced.error().display();
      EXPECT_EQ(anchor().revision, second);
    }
    // Checked after a refusal as well, where it shows that no part of the new pin was applied.
    EXPECT_EQ(disk(), realize::test::expected_image(files(expected)));
    EXPECT_EQ(realize::test::read_whole(work / "lib" / c.path), content);
  }
}

}  // namespace
}  // namespace vossel::sync::test
