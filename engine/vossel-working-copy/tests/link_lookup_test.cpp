/*
 * Checks the search for the innermost link that holds a path, and the `joined_path_length` helper.
 * The search goes over an array, may begin with a candidate from outside it, and has a variant
 * that also requires a matching identifier; accessors let it run over other element types. Results
 * are pointers to the elements themselves, so the tests compare addresses and can tell apart links
 * with equal paths.
 */
#include "vossel/working_copy/link_lookup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vossel::working_copy::test {
namespace {

Id16 link_id_of(std::uint8_t b) {
  Id16 id{};
  id[0] = b;
  return id;
}

LinkElement link(std::string_view path, std::uint8_t id = 0) { return LinkElement{VosselPath::from_display(path), link_id_of(id)}; }

// Index of the found element, -1 for none.
int find(const std::vector<LinkElement>& links, std::string_view path) {
  const LinkElement* found = find_innermost_link(std::span<const LinkElement>(links), VosselPath::from_display(path));
  // The subtraction is valid because the search returns a pointer into this same vector, which is
  // why it is passed by reference and not copied.
  return found == nullptr ? -1 : static_cast<int>(found - links.data());
}

TEST(FindInnermostLink, HoldingCases) {
  struct Case {
    std::vector<std::string_view> links;
    std::string_view path;
    int expected;
  };
  const Case cases[] = {
      {{}, "a/b", -1},
      {{"a/b"}, "a/b", 0},          // equal to the link path
      {{"a/b"}, "a/bc", -1},        // not a directory prefix
      {{"a/b"}, "a/b/c", 0},
      {{""}, "anything/at/all", 0},  // the root holds every path
      {{""}, "", 0},
      {{"a"}, "", -1},
      {{"a", "a/b"}, "a/b/c", 1},   // the deepest wins whatever the order
      {{"a/b", "a"}, "a/b/c", 0},
      {{"x", "a"}, "a/b/c", 1},
      {{"a", "a"}, "a/z", 1},       // equally deep: the later one
      {{"", "a", ""}, "b", 2},
      {{"A"}, "a/b", -1},           // compared bytewise on the display text
  };
  for (const Case& c : cases) {
    std::vector<LinkElement> links;
    for (auto p : c.links) links.push_back(link(p));
    EXPECT_EQ(find(links, c.path), c.expected) << "path " << c.path << " over " << c.links.size() << " links";
  }
}

TEST(FindInnermostLink, StartingCandidateIsKeptUnlessADeepEnoughLinkHolds) {
  const std::vector<LinkElement> links = {link("a"), link("a/b")};
  // The number passed with this candidate is its depth. "a/b" loses to 5 but wins against 3, which
  // fits its text length of 3 characters; as a count of two components it would lose to both.
  const LinkElement outside = link("a/b/c");
  const auto span = std::span<const LinkElement>(links);
  // Nothing qualifies: the candidate comes back unchanged.
  EXPECT_EQ(find_innermost_link(span, VosselPath::from_display("z"), &outside, 5), &outside);
  EXPECT_EQ(find_innermost_link(std::span<const LinkElement>(), VosselPath::from_display("z"), &outside, 5), &outside);
  // Deeper than every holding link: kept.
  EXPECT_EQ(find_innermost_link(span, VosselPath::from_display("a/b/c/d"), &outside, 5), &outside);
  // As deep: the array's element wins (">=").
  EXPECT_EQ(find_innermost_link(span, VosselPath::from_display("a/b/c"), &outside, 3), &links[1]);
}

TEST(FindInnermostLink, WithIdQualifiesOnlyMatchingIdentifiers) {
  // Two links share the path "a/b" but differ in id, so the address returned shows which one
  // qualified.
  const std::vector<LinkElement> links = {link("a", 1), link("a/b", 2), link("a/b", 1)};
  const auto span = std::span<const LinkElement>(links);
  const auto path = VosselPath::from_display("a/b/c");
  EXPECT_EQ(find_innermost_link_with_id(span, link_id_of(1), path), &links[2]);
  EXPECT_EQ(find_innermost_link_with_id(span, link_id_of(2), path), &links[1]);
  EXPECT_EQ(find_innermost_link_with_id(span, link_id_of(3), path), nullptr);
  const std::vector<LinkElement> shallow = {link("a", 1), link("a/b", 2)};
  // The deeper "a/b" also holds the path but has id 2, so it must not hide the shallower match.
  EXPECT_EQ(find_innermost_link_with_id(std::span<const LinkElement>(shallow), link_id_of(1), path), &shallow[0]);
}

// A larger per-link element whose link path follows other data.
struct MountedLink {
  std::uint64_t revision = 0;
  std::string remote;
  VosselPath mount;
  Id16 repository{};
};

TEST(FindInnermostLink, LargerElementsThroughAccessors) {
  const std::vector<MountedLink> links = {
      {1, "r1", VosselPath::from_display("lib"), link_id_of(7)},
      {2, "r2", VosselPath::from_display("lib/inner"), link_id_of(8)},
  };
  const auto span = std::span<const MountedLink>(links);
  // The explicit return type makes the lambda return a reference; a deduced one would copy the
  // path on each call.
  auto path_of = [](const MountedLink& l) -> const VosselPath& { return l.mount; };
  auto id_of_link = [](const MountedLink& l) -> const Id16& { return l.repository; };
  // A null candidate with depth 0 means starting with none, so the first holding link is taken.
  EXPECT_EQ(find_innermost_link(span, VosselPath::from_display("lib/inner/x"), nullptr, 0, path_of), &links[1]);
  EXPECT_EQ(find_innermost_link_with_id(span, link_id_of(7), VosselPath::from_display("lib/inner/x"), nullptr, 0, path_of,
                                        id_of_link),
            &links[0]);
}

TEST(JoinedPathLength, Cases) {
  struct Case {
    std::string_view text;
    char separator;
    std::uint64_t count;
    std::uint64_t expected;
  };
  // The length covers the first `count` components, with a separator counted after the last one
  // too: "a/bc/d" gives 2 for "a/", 5 for "a/bc/" and 7 for the whole text plus one. Larger counts
  // stop at the last component. Empty components still add their separator, so "" gives 1 and
  // "a//b" gives 2 + 1 + 2 = 5.
  const Case cases[] = {
      {"a/bc/d", '/', 0, 0}, {"a/bc/d", '/', 1, 2}, {"a/bc/d", '/', 2, 5}, {"a/bc/d", '/', 3, 7},
      {"a/bc/d", '/', 5, 7}, {"", '/', 1, 1},       {"", '/', 3, 1},       {"abc", '/', 1, 4},
      {"/a", '/', 1, 1},     {"/a", '/', 2, 3},     {"a//b", '/', 3, 5},   {"a\\b", '\\', 1, 2},
      {"a/", '/', 2, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joined_path_length(c.text, c.separator, c.count), c.expected)
        << "\"" << c.text << "\" count " << c.count;
  }
}

}  // namespace
}  // namespace vossel::working_copy::test
