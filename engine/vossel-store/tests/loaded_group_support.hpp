#pragma once
// A store's index group once its first use has read its level, for tests
// that look at a group's state.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "vossel/store/local_immutable_store.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::store::test {

inline index::Group& loaded_index_group(LocalImmutableStore& store, std::uint8_t g) {
  auto loaded = vossel::testing::run_await(store.loaded_group(g));
  if (!loaded) {
    ADD_FAILURE() << "group " << int(g) << " did not load: " << loaded.error().display();
    std::abort();
  }
  return **loaded;
}

}  // namespace vossel::store::test
