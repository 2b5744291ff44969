// The freedesktop Secret Service through libsecret.

#include <libsecret/secret.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "tw2/secret_store/secret_store.hpp"

namespace tw2::secret_store {
namespace {

// Items are found by these two attributes, like a generic password item of a
// keychain (service and account).
const SecretSchema* schema() {
  // With DONT_MATCH_NAME a lookup compares the attributes and not the schema name. The null entry
  // ends the attribute list.
  static const SecretSchema kSchema = {
      "org.tarnwick.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Takes ownership of `error`: the message is copied into the result before the GError is freed, so
// callers must not touch it afterwards. A null error gets a general text.
SecretStoreError from_gerror(GError* error, SecretStoreError::Kind kind = SecretStoreError::Kind::Failed) {
  SecretStoreError out{kind, error ? error->message : "unknown Secret Service error"};
  if (error) g_error_free(error);
  return out;
}

// The session bus as libsecret will use it. A bus that went away (or whose
// address changed) is let go, so the next call connects afresh instead of
// failing for good; and its loss never ends the process (GIO's default for
// the session bus).
std::expected<void, SecretStoreError> require_service() {
  // The lock covers the remembered address and the whole disconnect and reconnect sequence, so two
  // threads can't drop and rebuild the connection at once. It is released on return, before the
  // caller's own lookup or store.
  static std::mutex mutex;
  static std::string last_address;
  std::lock_guard lock(mutex);
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string now = address ? address : "";
  // libsecret keeps a default service proxy between calls. Dropping it here keeps a proxy made on
  // the old bus from being used after the address changed.
  if (now != last_address) {
    secret_service_disconnect();
    last_address = now;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // GIO hands out one shared session connection for as long as someone holds it. Both our
  // reference and libsecret's proxy are let go first, so that the second request can open a new
  // connection.
  if (bus && g_dbus_connection_is_closed(bus)) {
    g_object_unref(bus);
    secret_service_disconnect();
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  }
  if (!bus) return std::unexpected(from_gerror(error, SecretStoreError::Kind::Unavailable));
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // The state is read while our reference still keeps the connection alive. This second check also
  // catches a connection that is still closed after the retry.
  const bool closed = g_dbus_connection_is_closed(bus);
  g_object_unref(bus);
  if (closed) return std::unexpected(SecretStoreError{SecretStoreError::Kind::Unavailable, "session bus closed"});
  // Opening a session needs an answer from the service, so a bus without a Secret Service fails
  // here as Unavailable. Only the reference is dropped afterwards.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return std::unexpected(from_gerror(error, SecretStoreError::Kind::Unavailable));
  g_object_unref(service);
  return {};
}

}  // namespace

bool secret_service_available() { return require_service().has_value(); }

std::expected<std::optional<SecretBytes>, SecretStoreError> read_service_secret(std::string_view service,
                                                                                std::string_view account) {
  if (auto up = require_service(); !up) return std::unexpected(up.error());
  // A string_view need not end in a null byte, but the C calls need one, hence the copies. The
  // attributes are passed as name and value pairs closed by a null pointer.
  const std::string s(service), a(account);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                                                          a.c_str(), nullptr);
  // A null value means either a failure or no such item; only `error` tells them apart, so it is
  // tested first.
  if (error) return std::unexpected(from_gerror(error));
  if (!value) return std::optional<SecretBytes>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The bytes belong to `value` and must be copied before the unref. The explicit length keeps
  // zero bytes inside a secret.
  SecretBytes out(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
  secret_value_unref(value);
  return std::optional<SecretBytes>(std::move(out));
}

std::expected<void, SecretStoreError> write_service_secret(std::string_view service, std::string_view account,
                                                           std::string_view label, const SecretBytes& secret) {
  if (auto up = require_service(); !up) return up;
  const std::string s(service), a(account), l(label);
  // The length is given explicitly, because a negative one would make libsecret stop at the first
  // zero byte. The value holds its own copy of the secret.
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                        static_cast<gssize>(secret.size()), "application/octet-stream");
  GError* error = nullptr;
  const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), value, nullptr,
                                                        &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  // Released before the result is looked at, so that success and failure both free it.
  secret_value_unref(value);
  if (!ok) return std::unexpected(from_gerror(error));
  return {};
}

std::expected<void, SecretStoreError> clear_service_secret(std::string_view service, std::string_view account) {
  if (auto up = require_service(); !up) return up;
  const std::string s(service), a(account);
  GError* error = nullptr;
  // The return value is false for a missing item as well as for a failure, so it is ignored and
  // `error` alone decides. That is how removing a missing item succeeds.
  secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error) return std::unexpected(from_gerror(error));
  return {};
}

}  // namespace tw2::secret_store
