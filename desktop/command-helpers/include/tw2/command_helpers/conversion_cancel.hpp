#pragma once
// Cancel flags of long preview conversions by request id. A conversion holds
// a guard while it runs and polls its flag; the cancel command sets the flag
// registered under the id. Thread-safe: one lock around the map, held for one
// map operation; the flag is read without it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tw2::command_helpers {

class ConversionCancelRegistry;

class ConversionCancelGuard {
 public:
  ConversionCancelGuard(ConversionCancelRegistry& registry, std::string id, std::shared_ptr<std::atomic<bool>> flag);
  ~ConversionCancelGuard();  // removes the registration under its id, whatever flag it holds
  ConversionCancelGuard(const ConversionCancelGuard&) = delete;
  ConversionCancelGuard& operator=(const ConversionCancelGuard&) = delete;
  bool cancelled() const { return flag_->load(); }
  // The flag itself, for the conversion job that polls it.
  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

 private:
  ConversionCancelRegistry& registry_;
  std::string id_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

class ConversionCancelRegistry {
 public:
  // A new flag under `id` (lower-case UUID text), replacing an earlier one.
  std::unique_ptr<ConversionCancelGuard> register_flag(const std::string& id);
  // Sets the flag under `id`; an unknown id does nothing.
  void cancel(const std::string& id);
  // Whether a flag is registered under `id` now.
  bool is_registered(const std::string& id);

 private:
  friend class ConversionCancelGuard;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> flags_;
};

}  // namespace tw2::command_helpers
