/*
 * Lets code running inside a call find that call's identifier and auth mode. An entry is filed
 * under the execution context's address when the call is prepared, looked up through whichever
 * context is current, and erased when the call settles; one mutex guards them all. Path overrides
 * take another route: they sit in a thread-local and are copied into the context, because the
 * call's body runs on the runtime's executor.
 */
#include "call_context.hpp"

#include <array>
#include <map>
#include <mutex>

#include "vossel/base/random_bytes.hpp"
#include "vossel/write/permit_pool.hpp"
#include "vossel/write/put_payload.hpp"

namespace vossel::client {

namespace {
thread_local std::optional<VosselGlobalOverride> t_global_override;
}  // namespace

void set_thread_global_override(std::optional<VosselGlobalOverride> values) { t_global_override = std::move(values); }
std::optional<VosselGlobalOverride> thread_global_override() { return t_global_override; }

namespace detail {
namespace {

struct CallRecord {
  std::string id;
  VosselAuthMode auth_mode = VosselAuthMode::Auto;
};
struct CallIdBook {
  std::mutex lock;
  // Keys are bare addresses and keep no context alive.
  std::map<const storage::ExecutionContext*, CallRecord> ids;  // guarded by lock
};
CallIdBook& call_id_book() {
  static CallIdBook* book = new CallIdBook();
  return *book;
}

// The outer optional says whether an override exists, so an unset text yields no override while an
// empty one still overrides.
std::optional<std::optional<std::string>> carried(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::optional<std::string>(*text);
}

}  // namespace

std::string call_id_or_new(const std::string& given) {
  if (!given.empty()) return given;
  std::array<std::uint8_t, 16> bytes{};
  base::fill_random(bytes);
  // The masks keep the random low bits: 0xb7 becomes 0x47 here, and 0xd5 becomes 0x95 in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

void prepare_call_context(storage::ExecutionContext& context, const VosselGlobals& globals) {
  // Reads the current thread's override, so this must run on the caller's thread, before the body
  // is spawned.
  if (const auto& values = t_global_override) {
    context.global_path_override = carried(values->global_path);
    context.auth_path_override = carried(values->auth_path);
    context.auth_store_override = carried(values->auth_store);
  }
  // Clamped before narrowing, since 4294967296 would otherwise wrap to 0.
  if (globals.compress_task_limit != 0)
    write::set_compress_task_count(static_cast<std::uint32_t>(std::min<std::uint64_t>(globals.compress_task_limit, UINT32_MAX)));
  if (globals.file_parallel_count_limit != 0)
    write::set_file_read_limit_ceiling(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(globals.file_parallel_count_limit, UINT32_MAX)));
  CallIdBook& book = call_id_book();
  std::lock_guard guard(book.lock);
  book.ids[&context] = CallRecord{globals.call_id, globals.auth_mode};
}

std::string current_call_id() {
  auto context = storage::try_current_execution_context();
  if (!context) return {};
  CallIdBook& book = call_id_book();
  std::lock_guard guard(book.lock);
  auto found = book.ids.find(storage::call_record_key(*context));
  return found == book.ids.end() ? std::string() : found->second.id;
}

VosselAuthMode current_call_auth_mode() {
  auto context = storage::try_current_execution_context();
  if (!context) return VosselAuthMode::Auto;
  CallIdBook& book = call_id_book();
  std::lock_guard guard(book.lock);
  auto found = book.ids.find(storage::call_record_key(*context));
  return found == book.ids.end() ? VosselAuthMode::Auto : found->second.auth_mode;
}

// Runs under the call state's lock before the result is published; later lookups get an empty
// identifier and Auto.
void forget_call_id(const storage::ExecutionContext* context) {
  CallIdBook& book = call_id_book();
  std::lock_guard guard(book.lock);
  book.ids.erase(context);
}

}  // namespace detail
}  // namespace vossel::client
