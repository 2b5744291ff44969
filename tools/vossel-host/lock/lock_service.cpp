#include "lock/lock_service.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "catalog/catalog.hpp"

namespace vossel_host {

namespace {

constexpr const char* kLockService = "kvt.lock.LockService";

std::string lock_repository(const grpc::ServerContext& context) {
  auto it = context.client_metadata().find("vossel-partition-bin");
  if (it == context.client_metadata().end()) return std::string(16, '\0');
  return std::string(it->second.data(), it->second.size());
}

std::string lock_hex(const std::string& raw);

std::string base64url_decode(std::string_view text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '-' || c == '+') d = 62;
    else if (c == '_' || c == '/') d = 63;
    else if (c == '=') break;
    else return {};
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return out;
}

// Who a token names: the user name of a JWT's claims; a token that names
// none stands for a user of its own whose name gives nothing of the token
// away (owners are shown to every caller of Query and Status).
std::string owner_of_token(const std::string& token) {
  const auto first = token.find('.');
  const auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  if (second != std::string::npos) {
    const auto claims = nlohmann::json::parse(base64url_decode(std::string_view(token).substr(first + 1, second - first - 1)),
                                              nullptr, false);
    if (claims.is_object())
      for (const char* key : {"preferred_username", "identity", "name", "sub"})
        if (auto it = claims.find(key); it != claims.end() && it->is_string() && !it->get<std::string>().empty())
          return it->get<std::string>();
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return "user-" + lock_hex(std::string(reinterpret_cast<const char*>(digest), 6));
}

std::string caller_of(const grpc::ServerContext& context) {
  auto it = context.client_metadata().find("authorization");
  if (it == context.client_metadata().end()) return "anonymous";
  std::string value(it->second.data(), it->second.size());
  std::string token = value.starts_with("Bearer ") ? value.substr(7) : value;
  return token.empty() ? "anonymous" : owner_of_token(token);
}

std::string lock_hex(const std::string& raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string lock_unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

LockService::LockService(FaultBook& faults, Publish publish, std::filesystem::path folder)
    : faults_(faults), publish_(std::move(publish)), file_(folder / "locks.json") {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  const auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_array()) throw std::runtime_error("locks: " + file_.string() + " is damaged");
  for (const auto& entry : j) {
    kvt::lock::Lock l;
    if (!entry.is_array() || entry.size() != 2 || !entry.at(0).is_string() || !entry.at(1).is_string() ||
        !l.ParseFromString(lock_unhex(entry.at(1).get<std::string>())))
      throw std::runtime_error("locks: " + file_.string() + " is damaged");
    const std::string repository = lock_unhex(entry.at(0).get<std::string>());
    locks_.emplace(std::make_tuple(repository, l.resource().branch(), l.resource().hash()), l);
  }
}

void LockService::save_locked() const {
  nlohmann::json all = nlohmann::json::array();
  for (const auto& [key, l] : locks_) all.push_back({lock_hex(std::get<0>(key)), lock_hex(l.SerializeAsString())});
  write_file_atomically(file_, all.dump());
}

template <class Resources, class Locks>
void LockService::take(const std::string& repository, const std::string& owner, const Resources& resources,
                       Locks* out) {
  vossel::notification::Event event;
  event.set_repository(repository);
  auto* locked = event.mutable_resource_locked();
  locked->set_user_id(owner);
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    for (const auto& r : resources) {
      const auto key = std::make_tuple(repository, r.branch(), r.hash());
      auto it = locks_.find(key);
      if (it == locks_.end()) {
        kvt::lock::Lock l;
        *l.mutable_resource() = r;
        l.set_owner(owner);
        l.mutable_locked_at()->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(now).count());
        l.mutable_locked_at()->set_nanos(
            static_cast<int>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000));
        it = locks_.emplace(key, l).first;
        *locked->add_resources() = r;
      }
      if (it->second.owner() == owner) *out->add_locks() = it->second;
    }
    if (locked->resources_size() > 0) save_locked();
  }
  if (locked->resources_size() > 0 && publish_) publish_(std::move(event));
}

grpc::Status LockService::Lock(grpc::ServerContext* context, const kvt::lock::LockRequest* request,
                               kvt::lock::LockResponse* response) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, kLockService, "Lock", &fault); !s.ok()) return s;
  if (answer_instead(fault, response)) return grpc::Status::OK;
  take(lock_repository(*context), caller_of(*context), request->resources(), response);
  return answer_after_apply(fault, grpc::Status::OK);
}

grpc::Status LockService::AdminLock(grpc::ServerContext* context, const kvt::lock::AdminLockRequest* request,
                                    kvt::lock::AdminLockResponse* response) {
  if (auto s = faults_.enter(*context, kLockService, "AdminLock"); !s.ok()) return s;
  take(lock_repository(*context), request->owner(), request->resources(), response);
  return grpc::Status::OK;
}

grpc::Status LockService::Query(grpc::ServerContext* context, const kvt::lock::QueryRequest* request,
                                kvt::lock::QueryResponse* response) {
  if (auto s = faults_.enter(*context, kLockService, "Query"); !s.ok()) return s;
  const auto repository = lock_repository(*context);
  std::lock_guard lock(mutex_);
  for (const auto& [key, l] : locks_) {
    if (std::get<0>(key) != repository) continue;
    if (request->has_branch() && l.resource().branch() != request->branch()) continue;
    if (request->has_first_filter() && l.resource().description().find(request->first_filter()) == std::string::npos)
      continue;
    if (request->has_second_filter() && l.owner() != request->second_filter()) continue;
    *response->add_result() = l;
  }
  return grpc::Status::OK;
}

grpc::Status LockService::Status(grpc::ServerContext* context, const kvt::lock::StatusRequest* request,
                                 kvt::lock::StatusResponse* response) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, kLockService, "Status", &fault); !s.ok()) return s;
  if (answer_instead(fault, response)) return grpc::Status::OK;
  const auto repository = lock_repository(*context);
  std::lock_guard lock(mutex_);
  for (const auto& r : request->resources())
    if (auto it = locks_.find(std::make_tuple(repository, r.branch(), r.hash())); it != locks_.end())
      *response->add_locks() = it->second;
  return grpc::Status::OK;
}

grpc::Status LockService::Unlock(grpc::ServerContext* context, const kvt::lock::UnlockRequest* request,
                                 kvt::lock::UnlockResponse* response) {
  std::optional<GrpcFault> fault;
  if (auto s = faults_.enter(*context, kLockService, "Unlock", &fault); !s.ok()) return s;
  const auto repository = lock_repository(*context);
  const auto owner = caller_of(*context);
  vossel::notification::Event event;
  event.set_repository(repository);
  auto* unlocked = event.mutable_resource_unlocked();
  unlocked->set_user_id(owner);
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : request->resources()) {
      auto it = locks_.find(std::make_tuple(repository, r.branch(), r.hash()));
      // Another owner's lock stays; the answer leaves it out.
      if (it == locks_.end() || it->second.owner() != owner) continue;
      *response->add_resources() = it->second.resource();
      *unlocked->add_resources() = it->second.resource();
      locks_.erase(it);
    }
    if (unlocked->resources_size() > 0) save_locked();
  }
  if (unlocked->resources_size() > 0 && publish_) publish_(std::move(event));
  return answer_after_apply(fault, grpc::Status::OK);
}

}  // namespace vossel_host
