#pragma once
// The moves of a change list by their source path: built once, on first use,
// by whichever task asks first (concurrent first users wait for that build,
// later lookups take no lock), then shared read-only by every check of the
// same list. Lookups compare path bytes as unsigned, the shorter path first
// when one is a prefix of the other (the move-source order of node_change.hpp).

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "vossel/state/node_change.hpp"

namespace vossel::state {

class IncomingMoveIndex {
 public:
  // `changes` must not change while the index lives.
  explicit IncomingMoveIndex(std::shared_ptr<const ChangeList> changes) : changes_(std::move(changes)) {}

  // Positions in the list of its move records (action Move with a non-empty
  // from path), in move-source order.
  std::span<const std::size_t> positions() const;

  // The first move whose source path is not less than `text`; null when
  // there is none. Finds moves out of a folder when given "folder/".
  const NodeChange* first_move_from_at_or_after(std::string_view text) const;

  // The move whose source path is exactly `source`; null when there is none
  // (always for the empty path).
  const NodeChange* find_move_from(std::string_view source) const;

  const ChangeList& changes() const { return *changes_; }

 private:
  std::shared_ptr<const ChangeList> changes_;
  mutable std::once_flag built_;
  mutable std::vector<std::size_t> positions_;  // written once under built_
};

}  // namespace vossel::state
