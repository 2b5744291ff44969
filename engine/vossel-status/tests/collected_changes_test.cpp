/*
 * Checks which records a status diff collects between two states, and which node a layer path
 * resolves to when links lie on the way. Ordinary cases commit real files and compare the
 * resulting states. Link cases build small states straight in the immutable store, from the
 * innermost outwards, because a link's address holds the pin of a state that is already stored.
 * Lookups and diffs then run with different link openers, so that a link which opens, one which
 * stops opening and one which may not be crossed can be told apart.
 */
#include "vossel/status/collected_changes.hpp"

#include "status_fixture.hpp"
#include "tree_builder.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/status/status_repository.hpp"

namespace vossel::status {
namespace {

namespace fs = std::filesystem;
using repository::SharedRepository;

struct CollectedChanges : test::CommittedWorkingCopy {
  // Gives the id of the current anchor state, so that a test can keep it before a further commit
  // and diff from it later.
  state::Hash32 current_id() {
    return with_states<state::Hash32>([](SharedRepository repo, state::SharedState, state::SharedState)
                                          -> asio::awaitable<state::Hash32> {
      auto anchors = co_await repository::load_current_anchor_state(*repo);
      co_return anchors ? anchors->current_id : state::Hash32{};
    });
  }
  // The changes from the state at `from` to the current one.
  std::vector<std::pair<std::uint16_t, std::string>> changes_since(const state::Hash32& from) {
    return with_states<std::vector<std::pair<std::uint16_t, std::string>>>(
        [&](SharedRepository repo, state::SharedState current, state::SharedState)
            -> asio::awaitable<std::vector<std::pair<std::uint16_t, std::string>>> {
          auto old = co_await state::open_state_header(*repo->access, from);
          std::vector<std::pair<std::uint16_t, std::string>> out;
          if (!old) co_return out;
          auto changes = co_await collect_state_changes(status_diff_request(*repo, *old, current, std::nullopt));
          if (!changes) {
            ADD_FAILURE() << changes.error().display();
            co_return out;
          }
          // Each record becomes its action and "current<-from", so a move from a.txt to b.txt
          // reads "b.txt<-a.txt" and one string checks both ends.
          for (const auto& c : *changes)
            out.emplace_back(c.action, std::string(path::path_ref_as_str(state::change_current_path(c))) + "<-" +
                                           std::string(path::path_ref_as_str(c.from.mapping.path)));
          co_return out;
        });
  }
};

TEST_F(CollectedChanges, IdenticalStatesGiveNothingAndAMoveIsOneRecord) {
  commit_files({{"a.txt", "the same content"}, {"other", "x"}});
  const auto first = current_id();
  // The same state stands on both sides here, so any record at all would be a false change.
  EXPECT_TRUE(changes_since(first).empty());

  // The file is moved on disk first and the move is recorded after it; the commit below, which
  // adds no files of its own, brings it into the current state.
  fs::rename(work / "a.txt", work / "b.txt");
  auto recorded = call.run(file::stage_move(work, file::VosselFileStageMoveArgs{(work / "a.txt").string(), (work / "b.txt").string()}));
  ASSERT_EQ(recorded.code, 0);
  error_set::free_error_record(recorded);
  commit_files({});
  const auto moved = changes_since(first);
  // A move seen as a delete and an add would give two records. The size is asserted because the
  // next lines index the first record.
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].first, state::change_action::Move);
  EXPECT_EQ(moved[0].second, "b.txt<-a.txt");
}

// A state of a repository `linked` at "lib" with one file whose content byte
// is `content`, stored, and a main state linking it at that pin.
asio::awaitable<state::SharedState> main_linking(SharedRepository repo, state::RepositoryId linked, std::uint8_t content) {
  // The linked repository shares this repository's immutable store and differs only in the id its
  // access carries, so an opener over that store can find its states.
  auto linked_access = state::local_store_access(repo->record->stores.immutable, linked);
  auto inner = (co_await state::open_state_header(*linked_access, state::Hash32{})).value();
  // The content byte is the only thing that differs between two calls with the same id, and it is
  // what gives their linked states different pins.
  state::NodeAddress file{};
  file[0] = content;
  (void)(co_await state::test::add_node(*inner, *linked_access, "inside", state::ROOT_NODE, true, 0, file)).value();
  // The linked state has to be stored before the link is built, since storing it yields the pin
  // that the link's address needs.
  const state::Hash32 pin = (co_await state::store_state(*inner, *linked_access)).value();
  auto main = (co_await state::open_state_header(*repo->access, state::Hash32{})).value();
  // A link address holds the pin in its first 32 bytes and the repository id from byte 32 on.
  state::NodeAddress to_linked{};
  std::copy(pin.begin(), pin.end(), to_linked.begin());
  std::copy(linked.begin(), linked.end(), to_linked.begin() + 32);
  (void)(co_await state::test::add_node(*main, *repo->access, "lib", state::ROOT_NODE, false, state::node_flags::Link,
                                        to_linked, state::ROOT_NODE))
      .value();
  // The main state is not stored here; callers pass the object itself to the diff or the lookup.
  co_return main;
}

// A re-pinned link is reported as the link alone: what changed inside the
// linked repository is the link registry's to settle, not counted here.
TEST_F(CollectedChanges, ARepinnedLinkIsOneRecordAndNotEntered) {
  commit_files({{"other", "x"}});
  const auto paths = with_states<std::vector<std::string>>(
      [](SharedRepository repo, state::SharedState, state::SharedState) -> asio::awaitable<std::vector<std::string>> {
        const state::RepositoryId linked{0x4c, 0x4b};
        // Contents 1 and 2 give two pins for the same "lib" path, so the main states differ in the
        // link's address alone.
        auto old_main = co_await main_linking(repo, linked, 1);
        auto new_main = co_await main_linking(repo, linked, 2);
        std::vector<std::string> out;
        auto changes = co_await collect_state_changes(status_diff_request(*repo, old_main, new_main, std::nullopt));
        if (!changes) {
          ADD_FAILURE() << changes.error().display();
          co_return out;
        }
        for (const auto& c : *changes) out.emplace_back(path::path_ref_as_str(state::change_current_path(c)));
        co_return out;
      });
  // Entering the link would also report "lib/inside", whose content changed from 1 to 2.
  EXPECT_EQ(paths, std::vector<std::string>{"lib"});
}

// Opens linked states from the local store on its first call only: the
// linked repository is gone by the time its state is opened again.
state::LinkOpener opener_failing_after_first(SharedRepository repo) {
  // The count is held by pointer so that copies of the opener share it; a count stored by value
  // would start afresh in each copy.
  auto calls = std::make_shared<int>(0);
  return [inner = state::local_store_link_opener(repo->record->stores.immutable), calls](
             const state::RepositoryId& id, const state::Hash32& pin) -> asio::awaitable<state::StateResult<state::OpenedLink>> {
    // The count rises before the test: the first call makes it 1 and goes through to the store,
    // the second makes it 2 and fails.
    if (++*calls > 1) co_return std::unexpected(state::internal_error("linked repository gone"));
    co_return co_await inner(id, pin);
  };
}

TEST_F(CollectedChanges, ALayerPathEntryIsTheNodeWithItsContentOrAnEmptySide) {
  commit_files({{"src/x", "x"}});
  // Plain values are copied out of each entry, so the checks can run after the coroutine has
  // ended.
  struct Seen {
    state::NodeId node;
    state::NodeAddress address;
    std::uint16_t flags;
    bool in_main;
  };
  const auto seen = with_states<std::vector<Seen>>(
      [](SharedRepository repo, state::SharedState current, state::SharedState) -> asio::awaitable<std::vector<Seen>> {
        auto own = std::make_shared<const state::ChangeRepository>(state::ChangeRepository{repo->access});
        const state::RepositoryId linked{0x4c, 0x4b};
        auto main = co_await main_linking(repo, linked, 7);
        const auto local = state::local_store_link_opener(repo->record->stores.immutable);
        std::vector<Seen> out;
        auto add = [&](state::NodeChangeState e, const state::SharedState& in) {
          // Comparing the entry's state with the one searched shows whether the lookup stayed in
          // that state or ended in a linked one.
          out.push_back(Seen{e.mapping.node, e.address, e.flags, e.mapping.state == in});
        };
        // These fill slots 0 to 3: the root, a file, a name that does not exist, and a path that
        // goes on below a file.
        for (std::string_view p : {"", "src/x", "missing", "src/x/deeper"})
          add(co_await diff::open_layer_path_entry(own, current, path::vossel_path_value_from_str(p), local), current);
        // Slots 4 to 6 look up the same path with three openers: one that works, one that fails
        // from its second call, and one that does not cross links.
        for (const auto& opener : {local, opener_failing_after_first(repo), kNoLinkCrossing})
          add(co_await diff::open_layer_path_entry(own, main, path::vossel_path_value_from_str("lib/inside"), opener), main);
        co_return out;
      });
  // Asserted, not expected, because the checks below index up to slot 6.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].node, state::ROOT_NODE);
  EXPECT_FALSE(state::is_no_node(seen[1].node));
  EXPECT_NE(seen[1].flags & state::node_flags::File, 0);
  EXPECT_NE(seen[1].address, state::NodeAddress{});
  EXPECT_EQ(seen[2].node, state::INVALID_NODE);
  EXPECT_EQ(seen[3].node, state::INVALID_NODE);
  // Inside the link: the linked state's node with its content.
  EXPECT_FALSE(state::is_no_node(seen[4].node));
  EXPECT_FALSE(seen[4].in_main);
  // The 7 given to main_linking comes back, so the address is that of the file inside and not the
  // link's own.
  EXPECT_EQ(seen[4].address[0], 7);
  EXPECT_NE(seen[4].flags & state::node_flags::File, 0);
  // Neither a link that fails to open nor one that may not be crossed leaves a half-filled entry:
  // node and address are both empty.
  for (std::size_t i : {5u, 6u}) {
    EXPECT_EQ(seen[i].node, state::INVALID_NODE) << i;
    EXPECT_EQ(seen[i].address, state::NodeAddress{}) << i;
  }
}

// A path that crosses a link into another repository and a link from there
// back into this one ends in an older state of this repository: the entry is
// that state's node, not the node with the same id in the state looked in.
TEST_F(CollectedChanges, ALayerPathLinkedBackIntoItsOwnRepositoryIsReadFromTheLinkedState) {
  commit_files({{"other", "x"}});
  const auto seen = with_states<std::pair<std::uint16_t, std::uint8_t>>(
      [](SharedRepository repo, state::SharedState, state::SharedState)
          -> asio::awaitable<std::pair<std::uint16_t, std::uint8_t>> {
        const auto store = repo->record->stores.immutable;
        const state::RepositoryId own = repo->access->repository_id;
        const state::RepositoryId other{0x4c, 0x4b};
        // Same address layout as in main_linking: pin first, repository id from byte 32.
        auto link_to = [](const state::Hash32& pin, const state::RepositoryId& id) {
          state::NodeAddress address{};
          std::copy(pin.begin(), pin.end(), address.begin());
          std::copy(id.begin(), id.end(), address.begin() + 32);
          return address;
        };
        auto own_access = state::local_store_access(store, own);
        // The chain is built backwards: the older state first, then the middle one that pins it,
        // then the main state that pins the middle one.
        auto older = (co_await state::open_state_header(*own_access, state::Hash32{})).value();
        state::NodeAddress file{};
        // The 9 marks this file, so reading it back at the end proves which state the entry came
        // from.
        file[0] = 9;
        (void)(co_await state::test::add_node(*older, *own_access, "x", state::ROOT_NODE, true, 0, file)).value();
        const state::Hash32 older_pin = (co_await state::store_state(*older, *own_access)).value();
        auto other_access = state::local_store_access(store, other);
        auto middle = (co_await state::open_state_header(*other_access, state::Hash32{})).value();
        (void)(co_await state::test::add_node(*middle, *other_access, "back", state::ROOT_NODE, false,
                                              state::node_flags::Link, link_to(older_pin, own), state::ROOT_NODE))
            .value();
        const state::Hash32 middle_pin = (co_await state::store_state(*middle, *other_access)).value();
        auto main = (co_await state::open_state_header(*repo->access, state::Hash32{})).value();
        (void)(co_await state::test::add_node(*main, *repo->access, "lib", state::ROOT_NODE, false,
                                              state::node_flags::Link, link_to(middle_pin, other), state::ROOT_NODE))
            .value();
        auto owned = std::make_shared<const state::ChangeRepository>(state::ChangeRepository{repo->access});
        // The lookup goes from main through "lib" to the middle state, through "back" to the older
        // state, and finds "x" there.
        auto entry = co_await diff::open_layer_path_entry(owned, main, path::vossel_path_value_from_str("lib/back/x"),
                                                          state::local_store_link_opener(store));
        co_return std::pair<std::uint16_t, std::uint8_t>{entry.flags, entry.address[0]};
      });
  EXPECT_NE(seen.first & state::node_flags::File, 0);
  // The only node added to main is a link, so an entry read from main by node id would carry the
  // Link flag here.
  EXPECT_EQ(seen.first & state::node_flags::Link, 0);
  EXPECT_EQ(seen.second, 9);
}

// A layer's diff below a path starts at those entries: a linked state that
// cannot be opened there is an empty side, not a failed diff.
TEST_F(CollectedChanges, ALayerDiffThroughAnUnopenableLinkHasEmptySides) {
  commit_files({{"other", "x"}});
  const auto counts = with_states<std::vector<std::size_t>>(
      [](SharedRepository repo, state::SharedState, state::SharedState) -> asio::awaitable<std::vector<std::size_t>> {
        const state::RepositoryId linked{0x4c, 0x4b};
        auto old_main = co_await main_linking(repo, linked, 1);
        auto new_main = co_await main_linking(repo, linked, 2);
        std::vector<std::size_t> out;
        // The same diff runs twice, first with the opener the request came with and then with the
        // failing one.
        for (bool failing : {false, true}) {
          auto request = status_diff_request(*repo, old_main, new_main, path::vossel_path_value_from_str("lib/inside"));
          // A new opener starts its count at zero, and this one opener serves both sides of the
          // diff, so they share its single successful call.
          if (failing) request.open_link = opener_failing_after_first(repo);
          auto changes = co_await collect_state_changes(std::move(request));
          if (!changes) {
            ADD_FAILURE() << changes.error().display();
            co_return out;
          }
          out.push_back(changes->size());
        }
        co_return out;
      });
  // With working links, "inside" changes from content 1 to 2, which is one record. With the
  // failing opener both sides are empty and nothing differs; if only one side were empty, the file
  // would show as added or deleted.
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 0}));
}

}  // namespace
}  // namespace vossel::status
