/*
 * Prepares the process once for engine work and reads the switch that decides whether calls go to
 * a service. ensure_engine_process_setup raises the open-file limit, starts both TLS libraries and
 * registers two hooks with the base layer; make_execution_context runs it first, so a context made
 * there exists only after the setup. One hook looks settings up in the current execution context,
 * the other wraps a task so that it carries the caller's context.
 */
#include "vossel/interface/process_setup.hpp"

#include <gnutls/gnutls.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <mutex>

#include "vossel/base/context_settings.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/error_set/utf8.hpp"
#include "vossel/storage/context_carry.hpp"

namespace vossel::interface {
namespace {

// Gives nullopt both when no context is current and when the name is none of the three settings
// compared here.
base::ContextSettingOverride current_context_override(std::string_view name) {
  auto context = storage::try_current_execution_context();
  if (!context) return std::nullopt;
  if (name == base::kGlobalPathSetting) return context->global_path_override;
  if (name == base::kAuthPathSetting) return context->auth_path_override;
  if (name == base::kAuthStoreSetting) return context->auth_store_override;
  return std::nullopt;
}

asio::awaitable<void> carry_caller_context(asio::awaitable<void> task) {
  return storage::carry_execution_context(std::move(task));
}

void raise_process_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Infinity becomes UINT64_MAX, so raised_open_file_limit can compare plain numbers without
  // relying on how large the platform's RLIM_INFINITY is.
  const std::uint64_t hard = limit.rlim_max == RLIM_INFINITY ? UINT64_MAX : limit.rlim_max;
  const std::uint64_t soft = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
  const auto wanted = raised_open_file_limit(soft, hard);
  if (!wanted) return;
  limit.rlim_cur = static_cast<rlim_t>(*wanted);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

void initialise_tls_libraries() {
  // Both calls keep an earlier initialisation of the process as it is.
  (void)OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  (void)gnutls_global_init();
}

std::once_flag g_process_setup;

}  // namespace

// The hard limit caps the result. If the wanted limit were 1000, a soft limit of 256 would become
// 1000 under a hard limit of 4096, but 512 under a hard limit of 512.
std::optional<std::uint64_t> raised_open_file_limit(std::uint64_t soft, std::uint64_t hard) {
  if (soft >= kWantedOpenFileLimit) return std::nullopt;
  return hard < kWantedOpenFileLimit ? hard : kWantedOpenFileLimit;
}

// call_once makes concurrent first callers wait until the setup has finished, so none goes on with
// half of it done.
void ensure_engine_process_setup() {
  std::call_once(g_process_setup, [] {
    raise_process_open_file_limit();
    initialise_tls_libraries();
    base::register_execution_context_accessor(&current_context_override);
    base::register_background_task_wrapper(&carry_caller_context);
  });
}

std::shared_ptr<storage::ExecutionContext> make_execution_context() {
  ensure_engine_process_setup();
  return std::make_shared<storage::ExecutionContext>();
}

// Four words mean false, in any ASCII letter case: " Off " gives false, "2" gives true, and an
// unset or blank value gives the fallback.
bool parse_use_service_value(std::optional<std::string_view> value, bool fallback) {
  if (!value) return fallback;
  // White space in the Unicode sense: a pasted no-break space is a blank too.
  const std::string_view text = error_set::trim_white_space(*value);
  if (text.empty()) return fallback;
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(lowered == "0" || lowered == "no" || lowered == "off" || lowered == "false");
}

bool parse_vossel_use_service(bool fallback) {
  // Read as it stands: a value that is not UTF-8 is still set, and it can
  // never be one of the words that keep calls here, so it delegates.
  const char* value = std::getenv(kUseServiceVariable.data());
  return parse_use_service_value(value ? std::optional<std::string_view>(value) : std::nullopt, fallback);
}

void log_service_use_automatically(std::string_view error) {
  VOSSEL_LOG(base::kLogWarn, kServiceProcessLogTarget,
             "Could not read [service] use_automatically from the global config: " + std::string(error));
}

}  // namespace vossel::interface
