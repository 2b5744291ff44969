/*
 * Checks the streams that carry node changes from a producer coroutine to a consumer, and the
 * filter that decides which changes get that far. The stream tests spawn a producer, read some,
 * all or none of its items, then collect, finish or close the stream and look at the result the
 * producer left. Finish hands back the producer's own result, while close makes its next send fail
 * so that it can end. The filter tests begin with the state advanced for a single path, go on to
 * the gate for a pair of nodes, and end with starting the pair's diff.
 */
#include "vossel/state/diff_stream.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "call_context.hpp"
#include "prefix_filter.hpp"
#include "state_test_support.hpp"
#include "vossel/state/diff_filter.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::state {
namespace {

using test::run_on_pool;

// The index travels as the node id of the to side, so a reader can check order and spot a lost or
// repeated item.
NodeChange numbered(std::size_t i) {
  NodeChange c;
  c.to.mapping.node = static_cast<NodeId>(i);
  c.action = change_action::Add;
  return c;
}

// Sends `count` numbered items, then ends with `end`.
StreamProducer sending(std::size_t count, StateResult<void> end = {}) {
  // Both values are captured by copy because the producer runs after this function has returned.
  // Captures live in the closure and not in the coroutine frame, so whoever runs the producer must
  // keep it alive until it ends.
  return [count, end](DiffSender sender) -> asio::awaitable<StateResult<void>> {
    // A refused send ends the producer with the send's error, and `end` is then not returned.
    // Seeing `end` at the consumer therefore proves that all `count` sends succeeded.
    for (std::size_t i = 0; i < count; ++i)
      if (auto sent = co_await send_state_diff_item(sender, numbered(i)); !sent) co_return sent;
    co_return end;
  };
}

StateResult<void> failure(const char* text) { return std::unexpected(internal_error(text)); }

TEST(DiffStreams, CollectsInArrivalOrderAcrossChunks) {
  // The counts cover an empty stream, a short one, and both sides of 2^16 (65,536 and one more),
  // where an item lost or swapped at such a limit would show.
  for (std::size_t count : {std::size_t{0}, std::size_t{3}, std::size_t{65'536}, std::size_t{65'537}}) {
    // The count is passed as an argument because coroutine parameters are copied into the frame,
    // while captures would stay in the temporary lambda.
    auto collected = run_on_pool([](std::size_t n) -> asio::awaitable<StateResult<ChangeList>> {
      auto producer = sending(n);
      auto stream = co_await spawn_state_stream_producer(std::move(producer));
      co_return co_await collect_state_diff_stream(stream);
    }(count));
    ASSERT_TRUE(collected) << collected.error().display();
    // The size is asserted first, as the loop below indexes up to `count` without a check of its
    // own.
    ASSERT_EQ(collected->size(), count);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ((*collected)[i].to.mapping.node, i);
  }
}

TEST(DiffStreams, EmptyProducer) {
  // Nothing sent: the end at once, finish succeeds.
  auto empty = run_on_pool([]() -> asio::awaitable<std::pair<bool, StateResult<void>>> {
    auto producer = sending(0);
    auto stream = co_await spawn_state_stream_producer(std::move(producer));
    // With nothing sent, the receive must report the end instead of waiting for an item.
    auto first = co_await recv_state_diff_item(stream);
    auto finished = co_await finish_state_diff_stream(stream);
    co_return std::pair{!first.has_value(), std::move(finished)};
  }());
  EXPECT_TRUE(empty.first);
  EXPECT_TRUE(empty.second);
}

TEST(DiffStreams, FinishAfterAPartialRead) {
  // Three read, the rest dropped by finish, the producer's error returned.
  auto partial = run_on_pool([]() -> asio::awaitable<std::pair<int, StateResult<void>>> {
    // The producer reaches "walk failed" after 50 accepted sends. With three read, finish must let
    // the other 47 through: if it refused one, that send's error would come back in place of "walk
    // failed".
    auto producer = sending(50, failure("walk failed"));
    auto stream = co_await spawn_state_stream_producer(std::move(producer));
    int read = 0;
    // An early end breaks the loop, and the smaller count then fails the check on 3.
    for (; read < 3; ++read) {
      auto item = co_await recv_state_diff_item(stream);
      if (!item) break;
    }
    auto finished = co_await finish_state_diff_stream(stream);
    co_return std::pair{read, std::move(finished)};
  }());
  EXPECT_EQ(partial.first, 3);
  ASSERT_FALSE(partial.second);
  EXPECT_EQ(partial.second.error().display(), "walk failed");
}

TEST(DiffStreams, CollectGivesTheProducersError) {
  // A failed producer leaves collect with its error and no items.
  auto collected = run_on_pool([]() -> asio::awaitable<StateResult<ChangeList>> {
    auto producer = sending(5, failure("walk failed"));
    auto stream = co_await spawn_state_stream_producer(std::move(producer));
    co_return co_await collect_state_diff_stream(stream);
  }());
  // The result holds either a list or an error, so the five items sent before the failure cannot
  // be taken for a complete list.
  ASSERT_FALSE(collected);
}

TEST(DiffStreams, AFaultedProducerFailsTheTask) {
  // A producer that ends by an uncaught fault.
  auto faulted = run_on_pool([]() -> asio::awaitable<StateResult<void>> {
    StreamProducer faulty = [](DiffSender) -> asio::awaitable<StateResult<void>> {
      throw std::runtime_error("boom");
      // This statement is not reached, but it makes the lambda a coroutine. Without it the lambda
      // would be a plain function that throws while being called, not while the task runs it.
      co_return StateResult<void>{};
    };
    auto stream = co_await spawn_state_stream_producer(std::move(faulty));
    co_return co_await finish_state_diff_stream(stream);
  }());
  ASSERT_FALSE(faulted);
  EXPECT_NE(faulted.error().display().find("Diff task failed"), std::string::npos);
}

TEST(DiffStreams, ClosingStopsAProducerOnAFullChannel) {
  // The optional tells two cases apart: empty means the producer did not end, a value is the
  // result it ended with. It is shared because the producer writes it and the test reads it after
  // the coroutine is gone.
  auto seen = std::make_shared<std::optional<StateResult<void>>>();
  run_on_pool([](std::shared_ptr<std::optional<StateResult<void>>> out) -> asio::awaitable<void> {
    StreamProducer endless = [out](DiffSender sender) -> asio::awaitable<StateResult<void>> {
      // The loop has no end condition, so a refused send is the one way out. If closing failed to
      // wake a waiting send, the test would hang here.
      for (std::size_t i = 0;; ++i) {
        auto sent = co_await send_state_diff_item(sender, numbered(i));
        if (!sent) {
          out->emplace(sent);
          co_return sent;
        }
      }
    };
    // A small limit fills the channel quickly, so the producer is stopped by a full channel and
    // not by a lack of items.
    auto stream = co_await spawn_state_stream_producer(std::move(endless), 4);
    auto first = co_await recv_state_diff_item(stream);
    (void)first;
    // Close must return after the producer has ended, since the result is read as soon as this
    // coroutine is done.
    co_await close_state_diff_stream(stream);
  }(seen));
  ASSERT_TRUE(seen->has_value());
  // The first star reads the shared pointer, the second the optional, leaving the producer's
  // result.
  ASSERT_FALSE(**seen);
  EXPECT_EQ((**seen).error().display(), "Diff receiver dropped");
}

TEST(DiffStreams, RelayForwardsAndAddsContext) {
  auto relayed = run_on_pool([]() -> asio::awaitable<std::pair<std::size_t, StateResult<void>>> {
    StreamProducer relay = [](DiffSender sender) -> asio::awaitable<StateResult<void>> {
      // The inner producer fails after its 300 items, which shows that the relay passes on
      // everything received before it reports the failure.
      auto inner = sending(300, failure("inner failed"));
      co_return co_await relay_revision_diff(std::move(inner), sender);
    };
    auto outer = co_await spawn_state_stream_producer(std::move(relay));
    std::size_t count = 0;
    while (auto item = co_await recv_state_diff_item(outer)) ++count;
    auto finished = co_await finish_state_diff_stream(outer);
    co_return std::pair{count, std::move(finished)};
  }());
  EXPECT_EQ(relayed.first, 300u);
  ASSERT_FALSE(relayed.second);
  // The added context is looked for in the debug text, not in the display text that the other
  // tests compare.
  EXPECT_NE(relayed.second.error().debug().find("calculating revision diff"), std::string::npos);

  // A stream made empty from the start must behave like one whose producer sent nothing: the end
  // at once, then success.
  auto empty = run_on_pool([]() -> asio::awaitable<bool> {
    auto stream = empty_state_stream();
    auto first = co_await recv_state_diff_item(stream);
    auto finished = co_await finish_state_diff_stream(stream);
    co_return !first && finished.has_value();
  }());
  EXPECT_TRUE(empty);
}

TEST(DiffStreams, RelayClosesTheInnerStreamWhenItsConsumerLeaves) {
  // The outer consumer reads one item and leaves; the relay fails, but only
  // after the inner producer, waiting on its own full channel, has ended.
  auto inner_end = std::make_shared<std::optional<StateResult<void>>>();
  // Both ends are recorded apart, so the test can tell which producer stopped and with what error.
  auto relay_end = std::make_shared<std::optional<StateResult<void>>>();
  run_on_pool([](auto inner_end, auto relay_end) -> asio::awaitable<void> {
    StreamProducer relay = [inner_end, relay_end](DiffSender sender) -> asio::awaitable<StateResult<void>> {
      StreamProducer endless = [inner_end](DiffSender s) -> asio::awaitable<StateResult<void>> {
        for (std::size_t i = 0;; ++i) {
          if (auto sent = co_await send_state_diff_item(s, numbered(i)); !sent) {
            inner_end->emplace(sent);
            co_return sent;
          }
        }
      };
      auto relayed = co_await relay_revision_diff(std::move(endless), sender);
      // This is checked inside the relay, right after the call returns. A check at the end of the
      // test would also pass if the inner producer were left running and ended later.
      EXPECT_TRUE(inner_end->has_value());
      relay_end->emplace(relayed);
      co_return relayed;
    };
    auto outer = co_await spawn_state_stream_producer(std::move(relay), 2);
    auto first = co_await recv_state_diff_item(outer);
    EXPECT_TRUE(first.has_value());
    // Closing the outer stream starts the chain: the relay's send fails, the relay closes its
    // inner stream, the inner send fails, and both producers return.
    co_await close_state_diff_stream(outer);
  }(inner_end, relay_end));
  ASSERT_TRUE(relay_end->has_value());
  ASSERT_FALSE(**relay_end);
  // The two texts differ on purpose of the check: the relay reports the loss of its own consumer,
  // while the inner producer sees the plain message of a closed stream.
  EXPECT_EQ((**relay_end).error().display(), "revision diff receiver dropped");
  ASSERT_TRUE(inner_end->has_value());
  ASSERT_FALSE(**inner_end);
  EXPECT_EQ((**inner_end).error().display(), "Diff receiver dropped");
}

TEST(DiffStreams, ProducersRunInTheStartersContext) {
  // The bypass flag reaches the producer and the relay's inner producer.
  test::CallContext call;
  // The flag is set before the call runs, so the producers can see it only if the context is
  // handed on to them.
  call.context->filter_bypass = true;
  auto seen = call.run([]() -> asio::awaitable<std::pair<bool, bool>> {
    // The flags start as false, so a producer that did not run fails the test as well. They are
    // shared with the producers, which run as tasks of their own.
    auto outer_flag = std::make_shared<bool>(false);
    auto inner_flag = std::make_shared<bool>(false);
    StreamProducer relay = [outer_flag, inner_flag](DiffSender sender) -> asio::awaitable<StateResult<void>> {
      *outer_flag = execution_filter_bypass();
      StreamProducer inner = [inner_flag](DiffSender) -> asio::awaitable<StateResult<void>> {
        *inner_flag = execution_filter_bypass();
        co_return StateResult<void>{};
      };
      co_return co_await relay_revision_diff(std::move(inner), sender);
    };
    auto stream = co_await spawn_state_stream_producer(std::move(relay));
    // The flags are read after finish has returned, when the relay and its inner producer have
    // both ended and can no longer write.
    auto finished = co_await finish_state_diff_stream(stream);
    EXPECT_TRUE(finished);
    co_return std::pair{*outer_flag, *inner_flag};
  }());
  EXPECT_TRUE(seen.first);
  EXPECT_TRUE(seen.second);
}

struct AdvanceCase {
  const char* path;
  bool directory;
  // As the rows use it, 1 turns on the inclusion rules and 2 the exclusion rules, while 8 and 0x10
  // set their verdicts aside. So 9 is 8 + 1 and 0x13 is 0x10 + 3.
  std::uint16_t mode;
  std::uint8_t decision;
};

TEST(DiffFilter, AdvancesStatesAndDecides) {
  // "keep/tmp" matches both lists, and in mode 3 the exclusion wins.
  test::PrefixFilter filter({"keep"}, {"tmp"});
  const std::vector<AdvanceCase> cases{
      {"keep/a.txt", false, 3, kAdmitted},
      {"other.txt", false, 1, kHeldByInclusion},
      {"other.txt", false, 9, kAdmitted},  // inclusion rules set aside
      {"other.txt", false, 2, kAdmitted},
      {"keep/tmp", false, 3, kHeldByExclusion},
      {"keep/tmp", false, 0x13, kAdmitted},  // exclusion rules set aside
      {"other", true, 3, kHeldByInclusion},  // nothing below can be included
      {"keep", true, 3, kAdmitted},
  };
  for (const auto& c : cases) {
    const auto key = path::vossel_path_value_from_str(c.path);
    auto out = advance_filter_state(filter, filter_match_node_path(filter, key), c.path,
                                    path::path_entry_as_str(key), c.directory, c.mode);
    EXPECT_EQ(out.decision, c.decision) << c.path << " mode " << c.mode;
  }
  // The state advances even when the rules are set aside.
  const FilterState zero{};
  // Mode 9 admits the file, yet the inclusion state must still move on from zero by one component,
  // so that later steps start from the right place.
  auto aside = advance_filter_state(filter, zero, "other.txt", "other.txt", false, 9);
  EXPECT_EQ(aside.state.inclusion_pending, 1);
  EXPECT_EQ(aside.state.inclusion_position, 1u);

  // Mode 0, ".", and the empty path keep the parent's state.
  FilterState parent;
  // Values other than the defaults are used so that a state reset to zero would not pass for the
  // parent's state.
  parent.exclusion_position = 7;
  parent.inclusion_carried = {1, 2, 3};
  for (auto [display, mode] : {std::pair{"x", std::uint16_t{0}}, {".", std::uint16_t{3}}, {"", std::uint16_t{3}}}) {
    auto out = advance_filter_state(filter, parent, display, display, false, mode);
    EXPECT_EQ(out, (FilterOutcome{parent, kAdmitted})) << display;
  }
  // This is a real step into a folder, unlike the three above, and the carried inclusion entries
  // must still come through unchanged.
  auto carried = advance_filter_state(filter, parent, "keep", "keep", true, 3);
  EXPECT_EQ(carried.state.inclusion_carried, parent.inclusion_carried);

  // A pending folder is held back only when nothing below it can match.
  test::PrefixFilter deep({"a/b"}, {});
  // "a" may still lead to "a/b" and stays, while "z" cannot. In the third call the last argument
  // alone turns the answer for "a" into held back.
  EXPECT_FALSE(filter_rules_hold_back_path(deep, FilterRuleSet::Inclusion, 0, false, "a", "a", true, 1, true));
  EXPECT_TRUE(filter_rules_hold_back_path(deep, FilterRuleSet::Inclusion, 0, false, "z", "z", true, 1, true));
  EXPECT_TRUE(filter_rules_hold_back_path(deep, FilterRuleSet::Inclusion, 0, false, "a", "a", true, 1, false));
}

TEST(DiffFilter, GateFiltersASideWithoutNodeAsTheOtherKind) {
  auto repo = std::make_shared<ChangeRepository>();
  repo->filter = std::make_shared<test::PrefixFilter>(std::vector<std::string>{"keep/x"}, std::vector<std::string>{});
  auto [sender, receiver] = storage::make_bounded_channel<NodeChange>(1);

  // This side gets a repository but no node, so the kind has to come from the to side.
  NodeChangeState from;
  from.mapping.repository = repo;
  NodeChangeState to = from;
  // "keep" as a folder could still hold "keep/x"; as a file it is held back.
  const auto path = path::vossel_path_value_from_str("keep");
  to.mapping.node = 5;
  to.flags = 0;
  EXPECT_TRUE(gate_node_pair_diff(from, to, path, 0, sender, 3, true).has_value());
  to.flags = node_flags::File;
  {
    // Debug level: a walk may hold back many paths, one line each.
    vossel::testing::LogCapture log(base::kLogTrace, kDiffLogTarget);
    // The path and mode are those of the call above. The File flag alone turns the result, because
    // a file named "keep" has nothing below it that could match "keep/x".
    EXPECT_FALSE(gate_node_pair_diff(from, to, path, 0, sender, 3, true).has_value());
    EXPECT_TRUE(log.contains(base::kLogDebug, "Excluded by filter: keep"));
  }
  // With the inclusion rules set aside and the node changed, it passes.
  EXPECT_TRUE(gate_node_pair_diff(from, to, path, 0, sender, 9, true).has_value());
  // Unchanged, the set-aside bits are dropped.
  EXPECT_FALSE(gate_node_pair_diff(from, to, path, 0, sender, 9, false).has_value());

  auto other = std::make_shared<ChangeRepository>();
  // The new repository has no filter. The same file that was held back in mode 3 now passes, and
  // the pair is marked so that later steps know the two sides filter differently.
  to.mapping.repository = other;
  auto input = gate_node_pair_diff(from, to, path, 0, sender, 3, true);
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->pair_flags & kPairFiltersDiffer, kPairFiltersDiffer);
  EXPECT_EQ(input->depth, 1u);
}

struct PairStartCase {
  const char* path;
  std::uint16_t to_flags;
  NodeId to_node;
  std::uint32_t pair_flags;
  NodeId from_node;
  // Zero with a valid node means a folder, which makes the pair one of different kinds when the to
  // side is a file.
  std::uint16_t from_flags;
  std::uint16_t mode;
  bool node_changed;       // what the change check answers
  NodeId checked;          // the side it is asked about (INVALID_NODE: not asked)
  bool diffed;
};

TEST(DiffFilter, StartsAPairDiffWithTheModeTheToSideCallsFor) {
  auto repo = std::make_shared<ChangeRepository>();
  repo->filter = std::make_shared<test::PrefixFilter>(std::vector<std::string>{"keep"}, std::vector<std::string>{});
  auto [sender, receiver] = storage::make_bounded_channel<NodeChange>(1);
  using node_flags::Dirty;
  using node_flags::File;
  using node_flags::Staged;
  constexpr NodeId none = INVALID_NODE;
  // In the third row "other.txt" lies outside "keep", so mode 9 depends on whether the node
  // changed. Dirty does not settle that, so node 5 is checked, and the answer true starts the
  // diff. The next row differs in the answer alone and starts nothing. Where the from side has no
  // node or another kind, no question is asked and the prepared answer of true must have no
  // effect.
  const std::vector<PairStartCase> cases{
      // A staged to side counts as changed: set-aside inclusion rules hold nothing back.
      {"other.txt", File | Staged, 5, 0, 4, File, 9, false, none, true},
      {"other.txt", File, ROOT_NODE, 0, 4, File, 9, false, none, true},
      // Dirty and held back: the change check of the to side decides.
      {"other.txt", File | Dirty, 5, 0, 4, File, 9, true, 5, true},
      {"other.txt", File | Dirty, 5, 0, 4, File, 9, false, 5, false},
      // Pair flag 0x4 asks about the from side, unless it has no node or another kind.
      {"other.txt", File | Dirty, 5, kPairCheckFromSide, 4, File, 9, true, 4, true},
      {"other.txt", File | Dirty, 5, kPairCheckFromSide, none, 0, 9, true, none, false},
      {"other.txt", File | Dirty, 5, kPairCheckFromSide, 4, 0, 9, true, none, false},
      // Admitted without the set-aside bits: no check needed.
      {"keep/a", File | Dirty, 5, 0, 4, File, 9, true, none, true},
      // Neither staged nor dirty: unchanged, the set-aside bits are dropped.
      {"other.txt", File, 5, 0, 4, File, 9, true, none, false},
  };
  for (const auto& c : cases) {
    NodeChangeState from;
    from.mapping.repository = repo;
    from.mapping.node = c.from_node;
    from.flags = c.from_flags;
    NodeChangeState to;
    to.mapping.repository = repo;
    to.mapping.node = c.to_node;
    to.flags = c.to_flags;
    const auto path = path::vossel_path_value_from_str(c.path);
    auto outcome = run_on_pool([](const PairStartCase& c, NodeChangeState from, NodeChangeState to, PathValue path,
                                  DiffSender sender) -> asio::awaitable<std::tuple<StateResult<void>, bool, NodeId>> {
      bool diffed = false;
      // An invalid node stands for "not asked", the same value the rows use.
      NodeId checked = INVALID_NODE;
      // These two stand in for the real diff and change check and just record that they were
      // called. They hold references to locals of this coroutine, which stay valid because the
      // call below is awaited before it returns.
      const DiffStatesFn diff = [&diffed](NodePairDiffInput) -> asio::awaitable<StateResult<void>> {
        diffed = true;
        co_return StateResult<void>{};
      };
      const NodeChangedFn changed = [&checked, answer = c.node_changed](
                                        const NodeChangeState& side) -> asio::awaitable<StateResult<bool>> {
        // The node id is enough to tell the sides apart, as the rows give them different ids, 4
        // and 5.
        checked = side.mapping.node;
        co_return answer;
      };
      auto r = co_await start_node_pair_diff(from, to, path, c.pair_flags, sender, c.mode, diff, changed);
      co_return std::tuple{std::move(r), diffed, checked};
    }(c, from, to, path, sender));
    const std::string at = std::string(c.path) + " to flags " + std::to_string(c.to_flags) + " pair flags " +
                           std::to_string(c.pair_flags) + " from node " + std::to_string(c.from_node);
    EXPECT_TRUE(std::get<0>(outcome)) << at;
    // A pair that is held back still returns success, so the result alone cannot show whether the
    // diff ran.
    EXPECT_EQ(std::get<1>(outcome), c.diffed) << at;
    EXPECT_EQ(std::get<2>(outcome), c.checked) << at;
  }
}

TEST(DiffFilter, AnnouncesHeldBackPathsAndHonoursTheBypass) {
  test::PrefixFilter filter({}, {"tmp"});
  test::CallContext call;
  auto held = call.run([](const RepositoryFilter& f) -> asio::awaitable<std::pair<bool, bool>> {
    auto a = evaluate_node_path_filter(f, path::vossel_path_value_from_str("a/tmp"), false, true, 3);
    auto b = evaluate_node_path_filter(f, path::vossel_path_value_from_str("a/b"), false, true, 3);
    co_return std::pair{a.held_back, b.held_back};
  }(filter));
  EXPECT_TRUE(held.first);
  EXPECT_FALSE(held.second);
  // Exactly one event is expected: the excluded path is announced, while "a/b" passes without one.
  EXPECT_EQ(test::path_events(call.events()), (std::vector<std::pair<int, std::string>>{{1, "a/tmp"}}));

  auto modes = call.run([]() -> asio::awaitable<std::vector<std::uint16_t>> {
    co_return std::vector<std::uint16_t>{effective_filter_mode(3, 4), effective_filter_mode(3, 0),
                                         effective_filter_mode(3, 1)};
  }());
  EXPECT_EQ(modes, (std::vector<std::uint16_t>{3, 3, 3}));
  // The flag stays set on the shared context, so the run without the bypass has to come first.
  call.context->filter_bypass = true;
  modes = call.run([]() -> asio::awaitable<std::vector<std::uint16_t>> {
    co_return std::vector<std::uint16_t>{effective_filter_mode(3, 4), effective_filter_mode(3, 0),
                                         effective_filter_mode(3, 1)};
  }());
  // Under the bypass, mode 3 drops to 0 when the second argument is 0 or 1, but 4 keeps the filter
  // on.
  EXPECT_EQ(modes, (std::vector<std::uint16_t>{3, 0, 0}));
}

}  // namespace
}  // namespace vossel::state
