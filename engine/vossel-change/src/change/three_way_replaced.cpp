// Paths one side replaced (by a link, or by a node of another kind) while the
// other side changed something there or below: whatever the two sides did
// below such a path cannot be combined, so the path itself becomes one
// conflict of the three states' nodes there.

#include <algorithm>
#include <string>

#include "three_way_run.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/state/change_records.hpp"
#include "vossel/state/path_lookup.hpp"
// Last: it silences a false report about asio coroutine frames.
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::change {

asio::awaitable<NodeChangeState> node_state_at_path(state::SharedChangeRepository repository, state::SharedState at,
                                                    PathValue path) {
  NodeChangeState side;
  side.mapping = state::root_node_mapping(repository, at);
  side.mapping.path = path;
  static const state::LinkOpener kNoLinks;
  auto found = co_await state::find_node_by_path(*at, *repository->access, three_way::display(path), kNoLinks);
  side.mapping.node = found ? found->node : state::INVALID_NODE;
  if (state::is_no_node(side.mapping.node)) co_return side;
  if (auto node = co_await state::read_state_node(*at, *repository->access, side.mapping.node)) {
    side.flags = node->flags;
    side.mode = node->mode;
    side.address = node->address;
  }
  co_return side;
}

namespace three_way {

asio::awaitable<void> conflict_replaced_paths(Run& run) {
  for (const auto& replaced : run.replaced_paths) {
    VOSSEL_LOG(base::kLogInfo, kRevisionLogTarget,
               std::string(display(replaced)) + " was replaced on one side and changed on the other, conflict there");
    auto under = [&](const NodeChange& c) { return path_at_or_below(replaced, state::change_current_path(c)); };
    run.changes.erase(std::remove_if(run.changes.begin(), run.changes.end(), under), run.changes.end());
    run.remaining_conflicts.erase(
        std::remove_if(run.remaining_conflicts.begin(), run.remaining_conflicts.end(),
                       [&](const ConflictPair& p) { return under(p.source) || under(p.target); }),
        run.remaining_conflicts.end());

    NodeChangeState base = co_await node_state_at_path(run.repository, run.base, replaced);
    NodeChangeState source = co_await node_state_at_path(run.repository, run.source, replaced);
    NodeChangeState target = co_await node_state_at_path(run.repository, run.target, replaced);
    ConflictPair pair;
    pair.source.from = base;
    pair.source.to = std::move(source);
    pair.target.from = std::move(base);
    pair.target.to = std::move(target);
    for (NodeChange* c : {&pair.source, &pair.target}) {
      c->action = state::change_action::Keep;
      c->flags = state::change_flags::Conflict;
    }
    run.remaining_conflicts.push_back(std::move(pair));
  }
}

}  // namespace three_way
}  // namespace vossel::change
