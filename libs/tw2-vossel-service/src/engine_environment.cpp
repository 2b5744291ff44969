/*
 * Holds the user name, identity and optional user value that engine calls share, and lets several
 * threads read them while one replaces them. The name and identity sit behind one lock and the
 * user value behind another, with getters returning copies. The free functions forward to the same
 * object.
 */
#include "tw2/vossel_service/engine_environment.hpp"

#include <mutex>
#include <utility>

namespace tw2::vossel_service {

void EngineEnvironment::set(const EnvironmentIdentity& record, bool use_as_identity) {
  std::string name = record.user_name;
  // The flag decides only about identity_, which is empty when the flag is off or record.second is
  // absent. tw_user_ takes record.second in either case.
  std::string identity = use_as_identity && record.second ? *record.second : std::string();
  {
    std::unique_lock lock(pair_mutex_);
    user_name_ = std::move(name);
    identity_ = std::move(identity);
  }
  std::optional<std::string> tw_user = record.second;
  // Taken after the first lock is released, so the two are never held together and no lock order
  // arises between them.
  std::unique_lock lock(tw_user_mutex_);
  tw_user_ = std::move(tw_user);
}

std::string EngineEnvironment::identity() const {
  std::shared_lock lock(pair_mutex_);
  return identity_;
}

std::string EngineEnvironment::user_name() const {
  std::shared_lock lock(pair_mutex_);
  return user_name_;
}

std::optional<std::string> EngineEnvironment::tw_user() const {
  std::shared_lock lock(tw_user_mutex_);
  return tw_user_;
}

SharedEngineEnvironment new_engine_globals_with_product() { return std::make_shared<EngineEnvironment>(); }

void set_environment_identity(EngineEnvironment& environment, const EnvironmentIdentity& identity,
                              bool use_as_identity) {
  environment.set(identity, use_as_identity);
}

std::string read_environment_identity(const EngineEnvironment& environment) { return environment.identity(); }
std::string read_environment_user_name(const EngineEnvironment& environment) { return environment.user_name(); }
std::optional<std::string> read_environment_tw_user(const EngineEnvironment& environment) {
  return environment.tw_user();
}

}  // namespace tw2::vossel_service
