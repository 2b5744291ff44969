#pragma once
// Finding the link that holds a working-copy path, and measuring the leading
// components of a path. No allocation, no failure.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "vossel/working_copy/link_element.hpp"
#include "vossel/working_copy/vossel_path.hpp"

namespace vossel::working_copy {

// Default accessors: an element's link path and identifier.
struct LinkPathOf {
  template <class Element>
  const VosselPath& operator()(const Element& element) const {
    return element.path;
  }
};
struct LinkIdOf {
  template <class Element>
  const Id16& operator()(const Element& element) const {
    return element.id;
  }
};

namespace link_detail {

template <class Element, class PathOf, class Qualifies>
const Element* find_innermost(std::span<const Element> links, std::string_view path, const Element* candidate,
                              std::size_t best_length, PathOf path_of, Qualifies qualifies) {
  const Element* best = candidate;
  for (const Element& element : links) {
    if (!qualifies(element)) continue;
    const std::string_view link_path = path_ref_as_str(path_of(element));
    if (!vossel_path_strip_dir_prefix(path, link_path)) continue;
    // ">=": of equally deep links the later one wins.
    if (link_path.size() >= best_length) {
      best = &element;
      best_length = link_path.size();
    }
  }
  return best;
}

}  // namespace link_detail

// The element of `links` whose link path holds `path` (an empty link path
// holds every path; otherwise the path equals it or continues with "/") and is
// the deepest; of equally long link paths the later element wins. `candidate`
// and `candidate_length` are what the caller already has (null and 0 when
// nothing): an element must be at least as deep to replace it, and it is
// returned unchanged when no element qualifies.
template <class Element, class PathOf = LinkPathOf>
const Element* find_innermost_link(std::span<const Element> links, const VosselPath& path,
                                   std::type_identity_t<const Element*> candidate = nullptr,
                                   std::size_t candidate_length = 0,
                                   PathOf path_of = {}) {
  return link_detail::find_innermost(links, path_ref_as_str(path), candidate, candidate_length, path_of,
                                     [](const Element&) { return true; });
}

// As find_innermost_link, but only elements whose identifier equals `id` qualify.
template <class Element, class PathOf = LinkPathOf, class IdOf = LinkIdOf>
const Element* find_innermost_link_with_id(std::span<const Element> links, const Id16& id, const VosselPath& path,
                                           std::type_identity_t<const Element*> candidate = nullptr,
                                           std::size_t candidate_length = 0,
                                           PathOf path_of = {}, IdOf id_of = {}) {
  return link_detail::find_innermost(links, path_ref_as_str(path), candidate, candidate_length, path_of,
                                     [&](const Element& element) { return id_of(element) == id; });
}

// The byte offset at which the piece after the first `count` pieces of `text`
// begins, splitting at every `separator`: the sum of (piece length + 1) over
// the first `count` pieces, fewer when the text has fewer. "a/bc/d", '/', 2
// gives 5; with count 5 it gives 7.
std::uint64_t joined_path_length(std::string_view text, char separator, std::uint64_t count);

}  // namespace vossel::working_copy
