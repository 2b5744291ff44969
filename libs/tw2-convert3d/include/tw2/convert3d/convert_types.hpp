#pragma once
// What every 3D converter shares: the options record, the one error type and
// the progress interface of the caller. Errors are values; the progress
// object is lent by the caller and used from the converting thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace tw2::convert3d {

struct ConvertOptions {
  std::optional<std::string> animation;  // the one animation stack to convert
  bool all_animations = false;           // every stack when no name is given
  bool preview_adjustments = false;      // default material and preview colour tweaks
  bool polygon_edges = false;            // add polygon-edge line primitives
};

struct ConvertError {
  // OutsideFolder: a file the model names lies outside the model's folder;
  // it reads as a Load failure.
  enum class Kind { Load, AnimationBake, NoTriangleGeometry, SkinClusterWithoutBone, Io, Cancelled, TooLarge, OutsideFolder };
  Kind kind = Kind::Load;
  std::string detail;  // Load, OutsideFolder, AnimationBake: the message; Io: the system's text

  static ConvertError load(std::string text) { return {Kind::Load, std::move(text)}; }
  static ConvertError io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
  static ConvertError cancelled() { return {Kind::Cancelled, {}}; }

  // "failed to load file: ...", "conversion cancelled", ...
  std::string text() const;
};

enum class ConversionStage : std::uint8_t { Load = 0, Convert = 1, Write = 2 };

// Implemented by the caller's preview job. `is_cancelled` reads a flag other
// threads set (acquire ordering); `report_progress` must not block for long.
class ConversionProgress {
 public:
  virtual ~ConversionProgress() = default;
  virtual bool is_cancelled() const = 0;
  virtual void report_progress(ConversionStage stage, float fraction) = 0;
};

}  // namespace tw2::convert3d
