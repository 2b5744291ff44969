#pragma once
// The blocking bodies of the 3D preview preparations: the built-in converter
// for the formats it reads, `usdcat` for the rest. The conversion context is
// the converter's progress object: it answers the cancel test from the
// preparation's flag and sends throttled "three_d:progress" events.
//
// Threads: one context per conversion, used on the conversion's thread; its
// mutex only orders its own reports. The cancel flag is written by the
// cancel command from another thread.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/commands/media/usd_convert.hpp"
#include "tw2/convert3d/convert_types.hpp"

namespace tw2::commands::media {

// Sends a global event to every window; a failure to send is ignored.
using EventEmitter = std::function<void(const std::string& event, const nlohmann::json& payload)>;

class ConversionContext : public convert3d::ConversionProgress {
 public:
  using Clock = std::chrono::steady_clock;
  ConversionContext(EventEmitter emitter, std::shared_ptr<std::atomic<bool>> cancel, std::string request_id,
                    std::function<Clock::time_point()> now = [] { return Clock::now(); });

  bool is_cancelled() const override;
  // Sends {"requestId", "stage", "fraction"} unless the same stage was sent
  // less than 50 ms ago or with the same whole per-cent value. The fraction
  // goes out as given (null when not finite); the per-cent is clamped.
  void report_progress(convert3d::ConversionStage stage, float fraction) override;

 private:
  struct Emission {
    int stage;
    std::uint8_t percent;
    Clock::time_point at;
  };
  EventEmitter emitter_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::string request_id_;  // lower-case hyphenated
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::optional<Emission> last_;
};

// The message of each converter error kind ("failed to load file: {}",
// "conversion cancelled", ...).
std::string convert_error_message(const convert3d::ConvertError& error);

// Runs the built-in converter (options: the animation, false, true, true).
std::expected<std::vector<std::string>, std::string> convert_native_to_glb(const std::filesystem::path& source,
                                                                           const std::filesystem::path& output,
                                                                           const std::optional<std::string>& animation,
                                                                           ConversionContext& context);

struct ThreeDTaskInput {
  std::filesystem::path source, output;
  std::optional<std::filesystem::path> usd_dir;
  bool native = false;
  EventEmitter emitter;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::string request_id;
  UsdcatLimits usdcat_limits;
};

// The static preview: the animation names of the written GLB, or a message.
std::expected<std::vector<std::string>, std::string> three_d_prepare_task(const ThreeDTaskInput& input);
// One named animation; the `usdcat` route ignores the name and lists all.
std::expected<std::vector<std::string>, std::string> three_d_convert_anim_task(const ThreeDTaskInput& input,
                                                                               const std::string& animation);

}  // namespace tw2::commands::media
