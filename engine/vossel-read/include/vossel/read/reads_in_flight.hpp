#pragma once
// The process-wide count of stored-content reads in flight: raised when a
// fragment load starts and lowered when it ends, also when it is abandoned.
// Progress reports read it; nothing else changes it. Any thread.

#include <cstdint>

namespace vossel::read {

std::uint64_t content_reads_in_flight();

}  // namespace vossel::read
