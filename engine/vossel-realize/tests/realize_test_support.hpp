#pragma once
// Helpers shared by the realization tests.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "state_test_support.hpp"
#include "vossel/content/fragment_engine.hpp"
#include "vossel/content/store_target.hpp"
#include "vossel/state/node.hpp"

namespace vossel::realize::test {

// Stores `text` as file content under `partition` and `tail`; gives the
// address a node keeps for it (all zero after a failure, which fails the test).
inline state::NodeAddress store_text(const std::shared_ptr<store::ImmutableStorage>& store,
                                     const storage::Partition& partition, const storage::Id16& tail,
                                     const std::string& text) {
  content::FragmentStoreRequest request;
  request.content = std::make_shared<const io::Bytes>(text.begin(), text.end());
  request.length = text.size();
  request.options.target = std::make_shared<content::ImmutableStoreTarget>(store, partition);
  request.options.tail = tail;
  auto result = state::test::run_on_pool(content::store_fragment_tree(std::move(request)));
  EXPECT_TRUE(result) << result.error().display();
  state::NodeAddress out{};
  if (result) {
    std::memcpy(out.data(), result->address.hash.data(), 32);
    std::memcpy(out.data() + 32, result->address.tail.data(), 16);
  }
  return out;
}

}  // namespace vossel::realize::test
