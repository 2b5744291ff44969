#pragma once
// Extraction of the preview picture that a Cinema 4D document carries. The
// document is read only as far as that picture; nothing is rendered.

#include <cstdint>

// 0: the picture was written at `out` as JPEG (whatever the extension),
// 1: the document cannot be loaded, 2: it holds no preview picture,
// 3: the picture cannot be saved. `size` is accepted and not used: the picture
// keeps the size the document stores. Writes no message.
extern "C" int cineware_extract_preview(const char* src, const char* out, std::int32_t size);
