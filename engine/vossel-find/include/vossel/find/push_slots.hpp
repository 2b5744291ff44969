#pragma once
// The slots every push of one execution context shares: one query slot per
// running fragment-query batch (1000) and one upload slot per running
// fragment task (10,000). Made together on the first use within a context
// and kept while the context lives, so two pushes or two lines of one call
// never exceed the bounds together.
//
// Thread-safe: the registry's mutex guards only its map; the permits are
// asynchronous semaphores of their own.

#include <cstddef>
#include <memory>

#include "vossel/session/counting_permits.hpp"

namespace vossel::find {

inline constexpr std::size_t kFragmentQuerySlots = 1000;
inline constexpr std::size_t kFragmentUploadSlots = 10'000;

struct PushSlots {
  session::CountingPermits query;
  session::CountingPermits upload;

  explicit PushSlots(std::size_t query_slots = kFragmentQuerySlots, std::size_t upload_slots = kFragmentUploadSlots)
      : query(query_slots), upload(upload_slots) {}
};

// The slots of the current execution context; outside any context, a fresh
// pair for the caller alone.
std::shared_ptr<PushSlots> push_slots_of_current_context();

}  // namespace vossel::find
