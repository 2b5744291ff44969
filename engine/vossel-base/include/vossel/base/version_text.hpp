#pragma once
// The engine's version text: the fixed version "0.13.1-nightly+" followed by
// a build label. The label is not compiled in: it is read at run time from a
// slot in the program's read-only data, the marker text
// "vossel-build-version-slot/v1:8e41f" followed directly by a 96-byte label
// area that is all zero as built. `stamp_build_label` writes a label into a
// built program file, so that one build can be labelled after linking.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vossel::base {

inline constexpr std::string_view kEngineVersion = "0.13.1-nightly+";
inline constexpr std::size_t kVersionSlotMarkerSize = 34;
inline constexpr std::size_t kVersionLabelSize = 96;

// The version text, computed on first use (once per process) and kept for the
// life of the process: "0.13.1-nightly+" then the label, or "local" while the
// label area is all zero.
const std::string& engine_version_text();

// The label a label area holds: its bytes up to the first zero (all 96 when
// there is none), "local" when that is empty, invalid UTF-8 replaced by U+FFFD.
std::string decode_build_label(std::span<const std::uint8_t, kVersionLabelSize> area);

// The line the engine's call logging writes: "Executing command: " then
// `command`, a blank and the version text.
std::string executing_command_log_text(std::string_view command);

enum class StampLabelError : std::uint8_t {
  LabelTooLong,     // more than 96 bytes
  LabelNotText,     // not UTF-8, or holds a zero byte
  Unreadable,       // the program file cannot be opened or read
  MarkerMissing,    // no version slot in the file
  MarkerAmbiguous,  // more than one marker: the slot cannot be told apart
  Unwritable,       // the label could not be written
};
std::string_view stamp_label_error_message(StampLabelError error);

// Writes `label` into the label area of the program file `program`, in place,
// zero-filling the rest of the area; an empty label restores "local". The file
// must hold the marker exactly once.
std::expected<void, StampLabelError> stamp_build_label(const std::filesystem::path& program, std::string_view label);

}  // namespace vossel::base
