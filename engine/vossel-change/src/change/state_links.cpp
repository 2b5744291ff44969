// The link registry of a state as link pins: where each link node sits and
// which revision of which repository it holds.

#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/change/revision_diff.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/path_lookup.hpp"

namespace vossel::change {

// Turns the link registry of a state into pins by resolving each entry's local node to its path.
// The pins keep registry order, and revision_diff.cpp compares two such lists to find changed
// links.
asio::awaitable<state::StateResult<std::vector<find::LinkPin>>> list_state_links(state::State& state,
                                                                                 const state::StoreAccess& access) {
  auto registry = co_await state::get_state_data(state, access);
  if (!registry) co_return std::unexpected(std::move(registry.error()).context("Failed to read link registry"));
  std::vector<find::LinkPin> pins;
  pins.reserve(registry->size());
  for (const auto& link : *registry) {
    // An entry without a node has no path to resolve, so it is logged and skipped; the result can
    // be shorter than the registry.
    if (state::is_no_node(link.local_node)) {
      VOSSEL_LOG(base::kLogWarn, state::kStateLogTarget,
                 "Skipping link registry entry for node " + std::to_string(link.local_node));
      continue;
    }
    auto path = co_await state::get_state_node_path(state, access, link.local_node);
    // One path that cannot be resolved fails the whole call, and the pins gathered so far are
    // dropped.
    if (!path) co_return std::unexpected(std::move(path.error()).context("Failed to list links"));
    find::LinkPin pin;
    pin.path = std::move(*path);
    pin.branch = link.branch;
    pin.repository = link.link_id;
    pin.revision = link.signature;
    pins.push_back(std::move(pin));
  }
  co_return pins;
}

}  // namespace vossel::change
