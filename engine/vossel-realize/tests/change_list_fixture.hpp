#pragma once
// Change records between real states of the scan fixture's store, with the
// working folder as the working copy: what the local-edit checks, the list
// verification and the link steps are tested on.

#include <string>
#include <tuple>
#include <vector>

#include "scan_fixture.hpp"

namespace vossel::realize::test {

class ChangeListFixture : public scan::test::ScanFixture {
 protected:
  std::shared_ptr<const state::ChangeRepository> repository =
      std::make_shared<const state::ChangeRepository>(state::ChangeRepository{access});

  state::SharedState open(const state::Hash32& address) {
    return state::test::run_on_pool(state::open_state_header(*access, address)).value();
  }

  // The working copy's current state, mounted at the root.
  state::NodeMapping root_mapping(const state::SharedState& current) const {
    return state::NodeMapping{repository, current, state::PathValue::from_display(""), state::ROOT_NODE};
  }

  // One change per (action, from state, from path, to state, to path); a
  // side whose path has no node in its state names none.
  using Wanted = std::tuple<std::uint16_t, state::SharedState, std::string, state::SharedState, std::string>;
  state::ChangeList changes(std::vector<Wanted> wanted) {
    auto build_all = [this, wanted = std::move(wanted)]() -> asio::awaitable<state::ChangeList> {
      state::ChangeList out;
      for (const auto& [action, from_state, from, to_state, to] : wanted) {
        state::NodeChange c;
        c.action = action;
        // Named: g++ 12 destroys temporaries of a co_await expression twice.
        std::string from_path = from;
        std::string to_path = to;
        c.from = co_await side(from_state, std::move(from_path));
        c.to = co_await side(to_state, std::move(to_path));
        out.push_back(std::move(c));
      }
      co_return out;
    };
    return state::test::run_on_pool(build_all());
  }

  state::NodeChange change(std::uint16_t action, const state::SharedState& from_state, const std::string& from,
                           const state::SharedState& to_state, const std::string& to) {
    return changes({Wanted{action, from_state, from, to_state, to}}).front();
  }

 private:
  asio::awaitable<state::NodeChangeState> side(state::SharedState s, std::string path) {
    state::NodeChangeState out;
    out.mapping = state::NodeMapping{repository, s, state::PathValue::from_display(path), state::INVALID_NODE};
    auto found = co_await state::find_node_by_path(*s, *access, path, {});
    if (!found) co_return out;
    auto node = co_await state::read_state_node(*s, *access, found->node);
    if (!node) co_return out;
    out.mapping.node = found->node;
    out.address = node->address;
    out.flags = node->flags;
    out.mode = node->mode;
    co_return out;
  }
};

}  // namespace vossel::realize::test
