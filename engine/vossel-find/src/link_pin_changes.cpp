/*
 * Matches two lists of link pins by path and reports, in the order of walked, the pins whose
 * revision or repository differs. A path that occurs in only one of the lists yields no change.
 */
#include "vossel/find/link_pin_changes.hpp"

#include <algorithm>

namespace vossel::find {

namespace {

bool all_zero(const std::array<std::uint8_t, 16>& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::vector<LinkPinChange> collect_changed_link_pins(std::span<const LinkPin> walked,
                                                     std::span<const LinkPin> searched) {
  std::vector<LinkPinChange> changes;
  for (const LinkPin& w : walked) {
    const auto s = std::find_if(searched.begin(), searched.end(), [&](const LinkPin& p) { return p.path == w.path; });
    if (s == searched.end()) continue;
    if (s->revision == w.revision && s->repository == w.repository) continue;
    if (changes.empty()) changes.reserve(4);
    // Path and branch come from the walked pin. With revision A in searched and B in walked, the
    // change carries A before B, and the two flags follow the same order.
    changes.push_back(LinkPinChange{w.path, w.branch, s->revision, w.revision, all_zero(s->repository),
                                    all_zero(w.repository)});
  }
  return changes;
}

}  // namespace vossel::find
