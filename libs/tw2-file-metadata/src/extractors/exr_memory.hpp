#pragma once
// OpenEXR's core reader over the caller's bytes, and the check that a file's
// parts fit before any reader sizes its tables from the header.

#include <openexr.h>

#include <cstdint>
#include <span>

namespace tw2::file_metadata::exr_detail {

struct ExrMemory {
  std::span<const std::uint8_t> bytes;
};

int64_t exr_memory_read(exr_const_context_t, void* user, void* buffer, uint64_t size, uint64_t offset,
                        exr_stream_error_func_ptr_t);
int64_t exr_memory_size(exr_const_context_t, void* user);
void exr_memory_quiet(exr_const_context_t, exr_result_t, const char*);

// The initializer that reads `memory` and reports nothing.
exr_context_initializer_t exr_memory_initializer(ExrMemory& memory);

// True when the header reads and every part's data window is positive, holds
// at most `max_pixels`, and its chunk table fits in the file (each chunk has
// an 8-byte offset): a lying header would otherwise have the reader allocate
// its tables from the declared sizes.
bool exr_header_fits(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);

}  // namespace tw2::file_metadata::exr_detail
