#pragma once
// Working state of a store's compactor (resume point, quiescing), held by the
// store and made by `make_compaction_state`.

#include <memory>

namespace vossel::store {

struct CompactionState {};

std::shared_ptr<CompactionState> make_compaction_state();

}  // namespace vossel::store
