#include "vossel/state/incoming_move_index.hpp"

#include <algorithm>

namespace vossel::state {

std::span<const std::size_t> IncomingMoveIndex::positions() const {
  std::call_once(built_, [this] {
    const ChangeList& list = *changes_;
    for (std::size_t i = 0; i < list.size(); ++i)
      if (!move_source_path(list[i]).empty()) positions_.push_back(i);
    std::sort(positions_.begin(), positions_.end(),
              [&list](std::size_t a, std::size_t b) { return move_source_less(list[a], list[b]); });
  });
  return positions_;
}

const NodeChange* IncomingMoveIndex::first_move_from_at_or_after(std::string_view text) const {
  const auto order = positions();
  const ChangeList& list = *changes_;
  const auto it = std::partition_point(order.begin(), order.end(),
                                       [&](std::size_t i) { return move_source_path(list[i]) < text; });
  return it == order.end() ? nullptr : &list[*it];
}

const NodeChange* IncomingMoveIndex::find_move_from(std::string_view source) const {
  if (source.empty()) return nullptr;
  const NodeChange* found = first_move_from_at_or_after(source);
  return found != nullptr && move_source_path(*found) == source ? found : nullptr;
}

}  // namespace vossel::state
