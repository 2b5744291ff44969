#pragma once
// Opening a drawing: the one entry that reads DWG or DXF bytes, walks the
// model space into a scene within a primitive budget and reports the facts
// previews show. A pure function of its input; runs on the caller's thread.
// DWG cannot be read in this build (no reader exists for this platform).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tw2/cad/scene.hpp"

namespace tw2::cad {

struct CadDrawing {
  std::optional<double> unit_scale;  // metres per drawing unit
  CadScene scene;
  std::string version;  // "AC1009" ... "AC1032" or "UNKNOWN"
  std::optional<std::string> release;
  std::optional<std::string> units;
  Bounds bounds;
  std::uint64_t entity_count = 0;  // top-level model-space entities visited
  std::uint64_t layer_count = 0;
  std::uint64_t drawn_count = 0;
  std::uint64_t diagnostic_count = 0;
  bool dxf = false;
  bool plan_view = true;
};

struct DrawingError {
  enum class Kind { Read, ReaderPanicked, OverBudget };
  Kind kind = Kind::Read;
  std::string message;      // Read: the reader's message
  std::uint64_t budget = 0;  // OverBudget

  std::string text() const;
};

inline constexpr std::uint64_t kPreviewBudget = 1'500'000;
inline constexpr std::uint64_t kMetadataBudget = 2'000'000;

// `dxf` false reads DWG, which fails with "DWG drawings cannot be read in this build".
std::expected<CadDrawing, DrawingError> read_cad_info(std::span<const std::uint8_t> bytes, bool dxf,
                                                      std::uint64_t budget);

struct UnitInfo {
  std::string_view symbol;
  double metres;
};
// Insertion-units code 1..24; nothing for 0 and above 24.
std::optional<UnitInfo> unit_info(std::uint16_t code);

// Release name of a version code ("AC1015" -> "AutoCAD 2000").
std::optional<std::string> release_name(std::string_view version);

}  // namespace tw2::cad
