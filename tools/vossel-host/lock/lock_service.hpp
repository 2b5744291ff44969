#pragma once
// The lock service: locks on resources (branch, hash), kept in
// <folder>/locks.json (rewritten whole on every change) so they survive
// restarts. A lock taken by another owner stays; Lock answers the locks
// now held by the caller for the resources it named, Unlock releases only
// the caller's own. The caller is the user name its bearer token's claims
// give ("preferred_username", else "identity", "name", "sub"), "user-" and
// 12 hex digits of the token's SHA-256 for a token without one, "anonymous"
// without a token; AdminLock takes the owner from the request. Lock and
// unlock are announced to the notification service.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "grpc_common/fault_book.hpp"
#include "lock.grpc.pb.h"
#include "notification.pb.h"

namespace vossel_host {

class LockService final : public kvt::lock::LockService::Service {
 public:
  using Publish = std::function<void(vossel::notification::Event)>;
  // Reads the locks file when present; throws std::runtime_error for a damaged one.
  LockService(FaultBook& faults, Publish publish, std::filesystem::path folder);

  grpc::Status Lock(grpc::ServerContext*, const kvt::lock::LockRequest*, kvt::lock::LockResponse*) override;
  grpc::Status AdminLock(grpc::ServerContext*, const kvt::lock::AdminLockRequest*,
                         kvt::lock::AdminLockResponse*) override;
  grpc::Status Query(grpc::ServerContext*, const kvt::lock::QueryRequest*, kvt::lock::QueryResponse*) override;
  grpc::Status Status(grpc::ServerContext*, const kvt::lock::StatusRequest*, kvt::lock::StatusResponse*) override;
  grpc::Status Unlock(grpc::ServerContext*, const kvt::lock::UnlockRequest*, kvt::lock::UnlockResponse*) override;

 private:
  template <class Resources, class Locks>
  void take(const std::string& repository, const std::string& owner, const Resources& resources, Locks* out);

  void save_locked() const;

  FaultBook& faults_;
  Publish publish_;
  std::filesystem::path file_;
  std::mutex mutex_;
  // (repository, branch, hash) -> the lock
  std::map<std::tuple<std::string, std::string, std::string>, kvt::lock::Lock> locks_;
};

}  // namespace vossel_host
