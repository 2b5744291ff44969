#pragma once
// The size trigger of store maintenance: once the bytes written to a store
// exceed its threshold, one size-triggered maintenance run starts.

#include <cstdint>
#include <memory>

#include "vossel/storage/maintenance_state.hpp"

namespace vossel::storage {

// Adds `bytes` to the pending count; when the total first exceeds the threshold
// (strictly greater), starts one size-triggered run with a new reference to
// `state`. A count of 0 or a threshold of 0 does nothing. Any number of writer
// threads may call it at once; exactly one of them starts the run.
void note_written_bytes(const std::shared_ptr<MaintenanceState>& state, std::uint64_t bytes);

}  // namespace vossel::storage
