#pragma once
// The text of a realization failure that comes with a second one: a rename
// the file system refused, after which the destination could not be told
// apart from the source either. Built once, from both errors, and kept with
// the record that reports it.
//
// Each error shows as its set displays it: its kind's text, and for
// `Internal` the newest frame message before the wrapped error's text.

#include <string>

#include "vossel/error_set/error_sets.hpp"

namespace vossel::realize {

inline constexpr std::string_view kCannotTellApart = ", and the destination cannot be told apart from the source: ";

// The first error's display, joined by kCannotTellApart with the second's
// when there is one.
template <class First, class Second>
std::string realize_failure_text(const First& first, const Second* second) {
  std::string text = first.display();
  if (second != nullptr) text += std::string(kCannotTellApart) + second->display();
  return text;
}

}  // namespace vossel::realize
