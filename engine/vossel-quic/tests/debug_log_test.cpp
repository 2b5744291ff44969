#include <gtest/gtest.h>

#include <cstdio>

#include "vossel/base/log_sink.hpp"

namespace {
void print_sink(std::uint32_t level, const char* t, std::size_t tl, const char* m, std::size_t ml) {
  std::fprintf(stderr, "[%u %.*s] %.*s\n", level, static_cast<int>(tl), t, static_cast<int>(ml), m);
}
struct Install {
  Install() {
    if (std::getenv("QUIC_TEST_LOG")) {
      vossel::base::set_max_log_level(0);
      vossel::base::install_vossel_log_sink(&print_sink);
    }
  }
} install;
}  // namespace
