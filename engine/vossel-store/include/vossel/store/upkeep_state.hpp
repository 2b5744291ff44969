#pragma once
// Working state of a store's obliteration, eviction and verification, held by
// the store and made by `make_upkeep_state`.

#include <memory>

namespace vossel::store {

struct UpkeepState {};

std::shared_ptr<UpkeepState> make_upkeep_state();

}  // namespace vossel::store
