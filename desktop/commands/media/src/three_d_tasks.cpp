/*
 * Runs one 3D preview conversion to its end and passes its progress to an emitter. Both tasks go
 * through run_task, which builds a ConversionContext on its own stack, sends native sources to
 * convert3d and the others to the usdcat conversion, and returns the animation names or an error
 * text. The native converter gets the context itself, for progress and cancellation; the usdcat
 * path gets only a callback that polls the cancel flag, so it reports no progress through the
 * context.
 */
#include "tw2/commands/media/three_d_tasks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "tw2/commands/media/media_paths.hpp"
#include "tw2/convert3d/convert.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::commands::media {

namespace {

// The fraction as it was passed: a float widened to a double would be sent
// as 1.7000000476837158; its shortest decimal form is read back instead.
double as_written(float value) {
  // The shortest form of a float is far below 32 characters, so the buffer cannot run out.
  // to_chars writes no terminator, which is why the parse ends at written.ptr. For 0.1f the text
  // is "0.1", and the result is the double nearest to 0.1.
  char text[32];
  auto written = std::to_chars(text, text + sizeof text, value);
  double out = value;
  std::from_chars(text, written.ptr, out);
  return out;
}

// Indexed by the integer value of ConversionStage: the order has to follow that enum, and the 0 to
// 2 check in report_progress has to follow the length.
constexpr const char* kStageNames[] = {"reading", "building", "writing"};
constexpr std::string_view kThreeDTarget = "tw2_desktop::commands::three_d";

// Cuts off rather than rounds: 1.9 ms is logged as 1.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

ConversionContext::ConversionContext(EventEmitter emitter, std::shared_ptr<std::atomic<bool>> cancel,
                                     std::string request_id, std::function<Clock::time_point()> now)
    : emitter_(std::move(emitter)), cancel_(std::move(cancel)), request_id_(std::move(request_id)), now_(std::move(now)) {
  // Only the hex letters A to F are lowered, so "3FA9" goes out as "3fa9" in every event; other
  // letters keep their case.
  for (auto& c : request_id_)
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
}

// Without a flag the conversion can never be cancelled.
bool ConversionContext::is_cancelled() const { return cancel_ && cancel_->load(std::memory_order_acquire); }

// Emits the first report, each change of stage, and within a stage only a new whole percent at
// least 50 ms after the last accepted one. The mutex covers that decision and the clock call, not
// the emitter, so a slow emitter does not block other reporting threads, but events from several
// threads may arrive out of order.
void ConversionContext::report_progress(convert3d::ConversionStage stage, float fraction) {
  const int index = static_cast<int>(stage);
  if (index < 0 || index > 2) return;
  // clamp lets NaN through, and lround has no defined result for it, so NaN counts as 0 here.
  float clamped = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
  auto percent = static_cast<std::uint8_t>(std::lround(clamped * 100.0f));
  {
    std::lock_guard lock(mutex_);
    auto now = now_();
    // With 10 % accepted at 0 ms, 11 % at 30 ms is dropped and 12 % at 60 ms is sent. A dropped
    // report leaves last_ alone, so the wait runs from the last accepted one.
    if (last_) {
      bool new_stage = last_->stage != index;
      bool moved = last_->percent != percent && now - last_->at >= std::chrono::milliseconds(50);
      if (!new_stage && !moved) return;
    }
    last_ = Emission{index, percent, now};
  }
  if (!emitter_) return;
  nlohmann::json payload = nlohmann::json::object();
  payload["requestId"] = request_id_;
  payload["stage"] = kStageNames[index];
  // The clamped value serves only the throttle: a fraction of 1.2 is sent as 1.2. JSON has no NaN
  // or infinity, so these become null.
  payload["fraction"] = std::isfinite(fraction) ? nlohmann::json(as_written(fraction)) : nlohmann::json(nullptr);
  try {
    emitter_("three_d:progress", payload);
  } catch (...) {
    // A progress event never fails a conversion.
  }
}

std::string convert_error_message(const convert3d::ConvertError& error) { return error.text(); }

std::expected<std::vector<std::string>, std::string> convert_native_to_glb(const std::filesystem::path& source,
                                                                           const std::filesystem::path& output,
                                                                           const std::optional<std::string>& animation,
                                                                           ConversionContext& context) {
  convert3d::ConvertOptions options;
  options.animation = animation;
  options.all_animations = false;
  options.preview_adjustments = true;
  options.polygon_edges = true;
  auto out = convert3d::convert_to_gltf(source, output, options, &context);
  if (!out) return std::unexpected(convert_error_message(out.error()));
  logging::log(logging::Level::Info, kThreeDTarget, "3d preview conversion stages",
               {{"src", path_text(source)},
                {"load_ms", whole_ms(out->load_time)},
                {"build_ms", whole_ms(out->convert_time)},
                {"write_ms", whole_ms(out->write_time)}});
  return std::move(out->animation_names);
}

namespace {

std::expected<std::vector<std::string>, std::string> run_task(const ThreeDTaskInput& input,
                                                              const std::optional<std::string>& animation) {
  // The callback below holds this local by reference, so it may be used only until the conversion
  // call returns.
  ConversionContext context(input.emitter, input.cancel, input.request_id);
  if (input.native) return convert_native_to_glb(input.source, input.output, animation, context);
  return convert_usd_with_usdcat(input.source, input.output, input.usd_dir,
                                 [&context] { return context.is_cancelled(); }, input.usdcat_limits);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> three_d_prepare_task(const ThreeDTaskInput& input) {
  return run_task(input, std::nullopt);
}

std::expected<std::vector<std::string>, std::string> three_d_convert_anim_task(const ThreeDTaskInput& input,
                                                                               const std::string& animation) {
  return run_task(input, animation);
}

}  // namespace tw2::commands::media
