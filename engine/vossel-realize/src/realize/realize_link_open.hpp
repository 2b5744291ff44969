#pragma once
// Opening the linked state a link node names; shared by the link files.

#include <asio/awaitable.hpp>
#include <memory>

#include "vossel/realize/realize_link.hpp"

namespace vossel::realize::link_detail {

inline constexpr const char* kLinkLogTarget = "vossel_revision::fs::realize";

// The header of the linked state at `revision`, read through `access`.
// Error: context "Failed to deserialize state {revision hex}".
asio::awaitable<RealizeResult<state::SharedState>> open_linked_state_header(
    std::shared_ptr<const state::StoreAccess> access, const state::Hash32& revision);

}  // namespace vossel::realize::link_detail
