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
  ~ConversionCancelGuard() { drop_conversion_cancel_guard(); }
  ConversionCancelGuard(const ConversionCancelGuard&) = delete;
  ConversionCancelGuard& operator=(const ConversionCancelGuard&) = delete;
  bool cancelled() const { return flag_->load(); }
  // The flag itself, for the conversion job that polls it.
  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

 private:
  // Removes the registration under the guard's id, whatever flag it holds.
  void drop_conversion_cancel_guard();
  ConversionCancelRegistry& registry_;
  std::string id_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

class ConversionCancelRegistry {
 public:
  // Whether a flag is registered under `id` now.
  bool is_registered(const std::string& id);

 private:
  friend std::unique_ptr<ConversionCancelGuard> register_conversion_cancel_flag(ConversionCancelRegistry&,
                                                                                const std::string&);
  friend void cancel_conversion(ConversionCancelRegistry&, const std::string&);
  friend class ConversionCancelGuard;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> flags_;
};

// A new flag under `id` (lower-case UUID text), replacing an earlier one,
// whose conversion keeps its own flag that the registry no longer reaches.
std::unique_ptr<ConversionCancelGuard> register_conversion_cancel_flag(ConversionCancelRegistry& registry,
                                                                       const std::string& id);
// Sets the flag under `id`; an unknown id does nothing.
void cancel_conversion(ConversionCancelRegistry& registry, const std::string& id);

}  // namespace tw2::command_helpers
