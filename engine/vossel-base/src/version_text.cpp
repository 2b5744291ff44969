#include "vossel/base/version_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "vossel/error_set/interface_text_utf8.hpp"

// The slot itself, in read-only data. Kept by the linker (used, external) and
// read only through volatile accesses, so every read goes to the bytes stored
// in the program file and a label written there after linking is what the
// program reports. The marker text appears nowhere else in the program (the
// stamping code reads it from here), which lets a stamping tool find the slot.
extern "C" [[gnu::used]] const unsigned char
    vossel_build_version_slot[vossel::base::kVersionSlotMarkerSize + vossel::base::kVersionLabelSize] =
        "vossel-build-version-slot/v1:8e41f";

namespace vossel::base {
namespace {

static_assert(sizeof("vossel-build-version-slot/v1:8e41f") - 1 == kVersionSlotMarkerSize);

std::array<std::uint8_t, kVersionSlotMarkerSize + kVersionLabelSize> read_slot() {
  std::array<std::uint8_t, kVersionSlotMarkerSize + kVersionLabelSize> slot{};
  const volatile unsigned char* stored = vossel_build_version_slot;
  for (std::size_t i = 0; i < slot.size(); ++i) slot[i] = stored[i];
  return slot;
}

std::string slot_marker() {
  const auto slot = read_slot();
  return std::string(slot.begin(), slot.begin() + kVersionSlotMarkerSize);
}

}  // namespace

std::string decode_build_label(std::span<const std::uint8_t, kVersionLabelSize> area) {
  std::size_t length = 0;
  while (length < area.size() && area[length] != 0) ++length;
  if (length == 0) return "local";
  return error_set::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(area.data()), length));
}

const std::string& engine_version_text() {
  static const std::string text = [] {
    const auto slot = read_slot();
    const std::span<const std::uint8_t, kVersionLabelSize> area(slot.data() + kVersionSlotMarkerSize,
                                                                kVersionLabelSize);
    return std::string(kEngineVersion) + decode_build_label(area);
  }();
  return text;
}

std::string executing_command_log_text(std::string_view command) {
  std::string line = "Executing command: ";
  line.append(command);
  line.push_back(' ');
  line.append(engine_version_text());
  return line;
}

std::string_view stamp_label_error_message(StampLabelError error) {
  switch (error) {
    case StampLabelError::LabelTooLong:
      return "build label is longer than 96 bytes";
    case StampLabelError::LabelNotText:
      return "build label is not UTF-8 text without zero bytes";
    case StampLabelError::Unreadable:
      return "cannot read the program file";
    case StampLabelError::MarkerMissing:
      return "the program file has no version slot";
    case StampLabelError::MarkerAmbiguous:
      return "the program file holds the version slot marker more than once";
    case StampLabelError::Unwritable:
      return "cannot write the build label into the program file";
  }
  return "unknown stamp error";
}

std::expected<void, StampLabelError> stamp_build_label(const std::filesystem::path& program, std::string_view label) {
  if (label.size() > kVersionLabelSize) return std::unexpected(StampLabelError::LabelTooLong);
  if (label.find('\0') != std::string_view::npos || !error_set::is_valid_utf8(label)) {
    return std::unexpected(StampLabelError::LabelNotText);
  }
  // A folder would open, then throw on the first read.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec)) return std::unexpected(StampLabelError::Unreadable);
  std::ifstream in(program, std::ios::binary);
  if (!in) return std::unexpected(StampLabelError::Unreadable);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(StampLabelError::Unreadable);
  in.close();

  const std::string marker = slot_marker();
  const std::string_view contents(bytes.data(), bytes.size());
  const std::size_t at = contents.find(marker);
  if (at == std::string_view::npos) return std::unexpected(StampLabelError::MarkerMissing);
  if (contents.find(marker, at + 1) != std::string_view::npos) return std::unexpected(StampLabelError::MarkerAmbiguous);
  const std::size_t area_at = at + kVersionSlotMarkerSize;
  if (area_at + kVersionLabelSize > contents.size()) return std::unexpected(StampLabelError::MarkerMissing);

  std::array<char, kVersionLabelSize> area{};
  label.copy(area.data(), label.size());
  const int fd = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(StampLabelError::Unwritable);
  std::size_t done = 0;
  while (done < area.size()) {
    const ssize_t n = ::pwrite(fd, area.data() + done, area.size() - done, static_cast<off_t>(area_at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool synced = done == area.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return std::unexpected(StampLabelError::Unwritable);
  return {};
}

}  // namespace vossel::base
