#pragma once
// The error record: how a failed call crosses the engine's client interface.
// It carries the kind's code (-1 for `Internal`), the display text and the
// frames of the trace, oldest first, all in interface texts and buffers
// (interface_text.hpp) that the receiver owns and releases with
// `free_error_record`.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vossel/error_set/error_sets.hpp"
#include "vossel/error_set/interface_text.hpp"
#include "vossel/error_set/traced_error.hpp"

namespace vossel::error_set {

extern "C" {

// One frame of a trace, 40 bytes. `file` and `context` are interface texts
// split into pointer and length; a missing or empty text is null with 0.
struct FrameRecord {
  char* file;
  std::size_t file_len;
  std::uint32_t line;
  std::uint32_t column;
  char* context;
  std::size_t context_len;
};

// A failed call. `frames` is null exactly when `frame_count` is 0. The record
// with code 0, an empty message and no frames reports "no error".
struct ErrorRecord {
  std::int32_t code;
  InterfaceText message;
  FrameRecord* frames;
  std::size_t frame_count;
};

// Releases everything `record` owns (see `free_error_record`); for clients in C.
void vossel_free_error_record(ErrorRecord* record);

}  // extern "C"

static_assert(sizeof(void*) != 8 || sizeof(FrameRecord) == 40, "frame records are 40 bytes");
static_assert(sizeof(void*) != 8 || offsetof(FrameRecord, file_len) == 8);
static_assert(sizeof(void*) != 8 || offsetof(FrameRecord, line) == 16);
static_assert(sizeof(void*) != 8 || offsetof(FrameRecord, column) == 20);
static_assert(sizeof(void*) != 8 || offsetof(FrameRecord, context) == 24);
static_assert(sizeof(void*) != 8 || offsetof(FrameRecord, context_len) == 32);

// The record that reports no error: code 0, nothing allocated.
inline constexpr ErrorRecord kEmptyErrorRecord{0, InterfaceText{nullptr, 0}, nullptr, 0};

// A record with `code`, `display` moved into the message, and one frame record
// per frame of `trace` (file and context copied, line and column as they are).
// The frame array has room for exactly the trace's frames; null when none.
ErrorRecord make_error_record(std::int32_t code, std::string display, const Trace& trace);

// The record for an error-set value: its kind's code, its display text and its
// frames. The value itself is left to its owner.
template <AnyErrorSet Set>
ErrorRecord make_error_record(const Set& error) {
  return make_error_record(error.code(), error.display(), error.trace());
}

// Releases the message, every frame's texts and the frame array, and leaves
// `record` as the empty record; a second call does nothing.
void free_error_record(ErrorRecord& record) noexcept;

}  // namespace vossel::error_set
