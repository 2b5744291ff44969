#pragma once
// Node change records for tests that only look at the fields.

#include <cstdint>
#include <utility>

#include "vossel/state/node_change.hpp"

namespace vossel::state::test {

// A content address whose hash part starts with `hash` and whose identity
// part ends with `identity`; a zero byte leaves that part all zero.
inline NodeAddress test_content_address(std::uint8_t hash, std::uint8_t identity) {
  NodeAddress a{};
  a[0] = hash;
  if (hash != 0) a[1] = 0xF1;
  a[47] = identity;
  return a;
}

// A side naming `node` at `path` of `state`: its flags, an address whose
// first byte is `hash` and last byte `identity`, and its mode.
inline NodeChangeState make_test_side(SharedChangeRepository repository, SharedState state, const char* path,
                                      NodeId node, std::uint16_t flags, std::uint8_t hash, std::uint8_t identity,
                                      std::uint16_t mode = 0) {
  NodeChangeState s;
  s.mapping = {std::move(repository), std::move(state), PathValue::from_display(path), node};
  s.flags = flags;
  s.address[0] = hash;
  s.address[47] = identity;
  s.mode = mode;
  return s;
}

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
