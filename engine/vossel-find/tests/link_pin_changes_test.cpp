/*
 * Runs collect_changed_link_pins over a table of walked and searched pin lists and compares the
 * changes it returns. Pins are matched by path, and a match gives a change when the repository or
 * the revision differs. A path found on one side only gives none.
 */
#include "vossel/find/link_pin_changes.hpp"

#include <gtest/gtest.h>

namespace vossel::find {
namespace {

LinkPin pin(std::string path, std::uint8_t repository, std::uint8_t revision, std::uint8_t branch = 0) {
  LinkPin p;
  p.path = std::move(path);
  p.branch[0] = branch;
  p.repository[0] = repository;
  p.revision[0] = revision;
  return p;
}

TEST(LinkPinChanges, ChangedPinsInWalkedOrder) {
  const struct {
    const char* name;
    std::vector<LinkPin> walked, searched;
    // A change holds the path, the walked pin's branch, the searched revision, the walked
    // revision, then whether the searched and the walked side lack a repository. Walked pin("a",
    // 2, 1, 5) against searched pin("a", 1, 1) gives {"a", {5}, {1}, {1}, false, false}: the
    // repository alone makes the change.
    std::vector<LinkPinChange> expected;
  } cases[] = {
      {"unchanged", {pin("a", 1, 1)}, {pin("a", 1, 1)}, {}},
      {"other repository, same revision", {pin("a", 2, 1, 5)}, {pin("a", 1, 1)},
       {LinkPinChange{"a", {5}, {1}, {1}, false, false}}},
      {"other revision", {pin("a", 1, 2)}, {pin("a", 1, 1)}, {LinkPinChange{"a", {}, {1}, {2}, false, false}}},
      {"searched side names no repository", {pin("a", 1, 2)}, {pin("a", 0, 1)},
       {LinkPinChange{"a", {}, {1}, {2}, true, false}}},
      {"walked side names no repository", {pin("a", 0, 2)}, {pin("a", 1, 2)},
       {LinkPinChange{"a", {}, {2}, {2}, false, true}}},
      {"only the first searched pin of a path counts", {pin("a", 1, 1)}, {pin("a", 1, 1), pin("a", 1, 9)}, {}},
      {"paths compare byte for byte", {pin("A", 1, 1)}, {pin("a", 1, 2)}, {}},
      {"no path in common", {pin("a", 1, 1)}, {pin("b", 1, 2)}, {}},
      {"empty walked list", {}, {pin("a", 1, 2)}, {}},
      {"order of the walked list", {pin("b", 1, 2), pin("c", 1, 1), pin("a", 1, 2)},
       {pin("a", 1, 1), pin("b", 1, 1), pin("c", 1, 1)},
       {LinkPinChange{"b", {}, {1}, {2}, false, false}, LinkPinChange{"a", {}, {1}, {2}, false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the last case c is equal on both sides and drops out, which leaves b before a, as walked.
    EXPECT_EQ(collect_changed_link_pins(c.walked, c.searched), c.expected);
  }
}

}  // namespace
}  // namespace vossel::find
