#pragma once
// Node change records for tests that only look at the fields.

#include <cstdint>
#include <utility>

#include "vossel/state/node_change.hpp"

namespace vossel::state::test {

inline NodeChange make_test_change(std::uint16_t action, NodeChangeState from, NodeChangeState to,
                                   std::uint16_t flags = change_flags::None) {
  NodeChange c;
  c.action = action;
  c.flags = flags;
  c.from = std::move(from);
  c.to = std::move(to);
  return c;
}

}  // namespace vossel::state::test
