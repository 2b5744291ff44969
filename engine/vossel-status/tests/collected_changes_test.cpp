#include "vossel/status/collected_changes.hpp"

#include "status_fixture.hpp"
#include "vossel/status/status_repository.hpp"

namespace vossel::status {
namespace {

namespace fs = std::filesystem;
using repository::SharedRepository;

struct CollectedChanges : test::CommittedWorkingCopy {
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
  EXPECT_TRUE(changes_since(first).empty());

  fs::rename(work / "a.txt", work / "b.txt");
  auto recorded = call.run(file::stage_move(work, file::VosselFileStageMoveArgs{(work / "a.txt").string(), (work / "b.txt").string()}));
  ASSERT_EQ(recorded.code, 0);
  error_set::free_error_record(recorded);
  commit_files({});
  const auto moved = changes_since(first);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].first, state::change_action::Move);
  EXPECT_EQ(moved[0].second, "b.txt<-a.txt");
}

TEST_F(CollectedChanges, ALayerPathMissingInAStateIsAnEmptySide) {
  commit_files({{"src/x", "x"}});
  const auto nodes = with_states<std::vector<state::NodeId>>(
      [](SharedRepository repo, state::SharedState current, state::SharedState)
          -> asio::awaitable<std::vector<state::NodeId>> {
        std::vector<state::NodeId> out;
        for (std::string_view p : {"", "src", "missing", "src/x/deeper"}) {
          auto entry = co_await open_layer_path_entry(current, repo->access, p);
          out.push_back(entry.node);
        }
        co_return out;
      });
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0], state::ROOT_NODE);
  EXPECT_FALSE(state::is_no_node(nodes[1]));
  EXPECT_EQ(nodes[2], state::INVALID_NODE);
  EXPECT_EQ(nodes[3], state::INVALID_NODE);
}

}  // namespace
}  // namespace vossel::status
