#pragma once

#include <gsf/gsf.h>

namespace tw2::file_metadata {

// libgsf's start-up, once per process for every reader of compound files:
// two guards of their own could run it on two threads at once.
inline void ensure_gsf_started() {
  static const bool started = [] {
    gsf_init();
    return true;
  }();
  (void)started;
}

}  // namespace tw2::file_metadata
