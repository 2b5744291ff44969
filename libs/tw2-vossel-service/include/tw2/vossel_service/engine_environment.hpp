#pragma once
// The commit identity that every engine call of the desktop reads at its
// start: the working person's name, the identity under which commits are
// recorded, and the product account's user.
//
// Shared by reference count between every holder. Two locks, never held
// together: `pair_mutex_` (user name and identity) and `tw_user_mutex_`.
// Each access holds its lock only for the copy of a text. A reader may see a
// new pair together with the old product user for a moment. Thread-safe.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace tw2::vossel_service {

// What `set_environment_identity` is given.
struct EnvironmentIdentity {
  std::string user_name;
  std::optional<std::string> second;
};

class EngineEnvironment {
 public:
  // user_name "tw2", empty identity, no product user.
  EngineEnvironment() = default;

  // The user name becomes `identity.user_name`; the identity becomes
  // `identity.second` when `use_as_identity` is set and it is present, empty
  // otherwise; the product user becomes `identity.second` whatever the flag.
  void set(const EnvironmentIdentity& identity, bool use_as_identity);

  std::string identity() const;
  std::string user_name() const;
  std::optional<std::string> tw_user() const;

 private:
  mutable std::shared_mutex pair_mutex_;
  std::string user_name_ = "tw2";  // guarded by pair_mutex_
  std::string identity_;           // guarded by pair_mutex_
  mutable std::shared_mutex tw_user_mutex_;
  std::optional<std::string> tw_user_;  // guarded by tw_user_mutex_
};

using SharedEngineEnvironment = std::shared_ptr<EngineEnvironment>;

// A default environment, as every flow that makes engine calls creates one.
SharedEngineEnvironment new_engine_globals_with_product();

void set_environment_identity(EngineEnvironment& environment, const EnvironmentIdentity& identity,
                              bool use_as_identity);
// The text every engine call passes as its commit identity.
std::string read_environment_identity(const EngineEnvironment& environment);
std::string read_environment_user_name(const EngineEnvironment& environment);
std::optional<std::string> read_environment_tw_user(const EngineEnvironment& environment);

}  // namespace tw2::vossel_service
