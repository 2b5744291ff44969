/*
 * Lets OpenEXR's core library read from a byte span through callbacks, and uses that to check a
 * file's header against its real size. The initializer ties the callbacks to one ExrMemory, which
 * the library hands back as the user pointer on each call. The check opens a context, walks the
 * parts until one fails, and closes the context before answering.
 */
#include "exr_memory.hpp"

#include <algorithm>
#include <cstring>

namespace tw2::file_metadata::exr_detail {

int64_t exr_memory_read(exr_const_context_t, void* user, void* buffer, uint64_t size, uint64_t offset,
                        exr_stream_error_func_ptr_t) {
  auto* m = static_cast<ExrMemory*>(user);
  if (offset >= m->bytes.size()) return 0;
  // Reads near the end come back short: 20 bytes asked at offset 90 of 100 give 10. The test above
  // keeps this subtraction from wrapping.
  const auto n = std::min<uint64_t>(size, m->bytes.size() - offset);
  std::memcpy(buffer, m->bytes.data() + offset, n);
  return static_cast<int64_t>(n);
}

int64_t exr_memory_size(exr_const_context_t, void* user) {
  return static_cast<int64_t>(static_cast<ExrMemory*>(user)->bytes.size());
}

void exr_memory_quiet(exr_const_context_t, exr_result_t, const char*) {}

exr_context_initializer_t exr_memory_initializer(ExrMemory& memory) {
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  // Only the address is stored, so `memory` must outlive the context opened with it.
  init.user_data = &memory;
  init.read_fn = exr_memory_read;
  init.size_fn = exr_memory_size;
  init.error_handler_fn = exr_memory_quiet;
  return init;
}

bool exr_header_fits(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  ExrMemory memory{bytes};
  exr_context_initializer_t init = exr_memory_initializer(memory);
  // Every required attribute present, as the C++ reader would otherwise
  // make up what is missing.
  init.flags |= EXR_CONTEXT_FLAG_STRICT_HEADER;
  exr_context_t ctx = nullptr;
  if (exr_start_read(&ctx, "memory", &init) != EXR_ERR_SUCCESS) {
    if (ctx) exr_finish(&ctx);
    return false;
  }
  int parts = 0;
  bool fits = exr_get_count(ctx, &parts) == EXR_ERR_SUCCESS && parts > 0;
  std::uint64_t chunks_total = 0;
  for (int part = 0; fits && part < parts; ++part) {
    exr_attr_box2i_t window{};
    int32_t chunks = 0;
    fits = exr_get_data_window(ctx, part, &window) == EXR_ERR_SUCCESS &&
           exr_get_chunk_count(ctx, part, &chunks) == EXR_ERR_SUCCESS && chunks >= 0;
    if (!fits) break;
    // The window's bounds are inclusive, so 0 to 1919 is 1920 wide. Widening first keeps extreme
    // bounds from overflowing 32 bits.
    const std::int64_t w = static_cast<std::int64_t>(window.max.x) - window.min.x + 1;
    const std::int64_t h = static_cast<std::int64_t>(window.max.y) - window.min.y + 1;
    chunks_total += static_cast<std::uint64_t>(chunks);
    // The pixel limit holds for each part alone, while chunks are summed over the parts: two parts
    // of 10 chunks need 160 bytes.
    fits = w > 0 && h > 0 && static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) <= max_pixels &&
           chunks_total * 8 <= bytes.size();
  }
  exr_finish(&ctx);
  return fits;
}

}  // namespace tw2::file_metadata::exr_detail
