#pragma once
// A link between repositories as an element of the links array: the folder at
// which the linked repository is mounted and the link's identifier.
//
// Only the two fields the link lookups read are here so far. The links and
// layers code completes the record; its larger per-link elements can be
// searched too, through the accessors of find_innermost_link.

#include "vossel/working_copy/vossel_path.hpp"

namespace vossel::working_copy {

struct LinkElement {
  VosselPath path;  // repository-relative mount folder; empty: the repository root
  Id16 id{};
};

}  // namespace vossel::working_copy
