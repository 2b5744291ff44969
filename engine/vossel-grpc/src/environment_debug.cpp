/*
 * Renders an environment configuration as debug text. debug_form builds a tree of DebugValue nodes
 * from the innermost parts outwards, with one helper for each nested record and two for optional
 * texts and lists, and renders it once at the end. Names and values are written out by hand, so a
 * new member of a configuration type appears only after it is added here.
 */
#include "vossel/error_set/debug_form.hpp"
#include "vossel/grpc/environment_client.hpp"

namespace vossel::grpc {

namespace {

using error_set::DebugValue;

// Tests presence, not content: a text that is set but empty becomes a quoted empty text inside
// some, distinct from None.
DebugValue optional_text(const std::optional<std::string>& text) {
  return text ? DebugValue::some(DebugValue::quoted(*text)) : DebugValue::atom("None");
}

// An empty vector gives an empty list, not None.
DebugValue text_list(const std::vector<std::string>& texts) {
  DebugValue list = DebugValue::list();
  for (const std::string& text : texts) list.item(DebugValue::quoted(text));
  return list;
}

DebugValue endpoint_value(const Endpoint& endpoint) {
  DebugValue out = DebugValue::record("Endpoint");
  out.field("auth_url", optional_text(endpoint.auth_url))
      .field("repository_url", optional_text(endpoint.repository_url))
      .field("storage_url", optional_text(endpoint.storage_url))
      .field("revision_url", optional_text(endpoint.revision_url))
      .field("lock_url", optional_text(endpoint.lock_url))
      .field("notification_url", optional_text(endpoint.notification_url))
      .field("user_url", optional_text(endpoint.user_url));
  return out;
}

DebugValue server_config_value(const ServerConfig& config) {
  DebugValue out = DebugValue::record("ServerConfig");
  // Numbers go in as atoms, since quoted is kept for texts. The compression mode is also tested
  // for presence, so a mode of 0 that was sent is shown as 0 and not as None.
  out.field("max_query_batch", DebugValue::atom(std::to_string(config.max_query_batch)))
      .field("compression_mode", config.compression_mode
                                     ? DebugValue::some(DebugValue::atom(std::to_string(*config.compression_mode)))
                                     : DebugValue::atom("None"));
  return out;
}

DebugValue oidc_value(const Oidc& oidc) {
  DebugValue out = DebugValue::record("Oidc");
  out.field("issuer", DebugValue::quoted(oidc.issuer))
      .field("client_id", DebugValue::quoted(oidc.client_id))
      .field("scopes", text_list(oidc.scopes))
      .field("preferred", DebugValue::atom(oidc.preferred ? "true" : "false"))
      .field("resource_template", optional_text(oidc.resource_template))
      .field("scope_template", optional_text(oidc.scope_template))
      .field("token_exchange_issuer", optional_text(oidc.token_exchange_issuer))
      .field("client_credentials_scopes", text_list(oidc.client_credentials_scopes));
  return out;
}

}  // namespace

std::string debug_form(const EnvironmentConfig& config, bool alternate) {
  DebugValue out = DebugValue::record("EnvironmentConfig");
  // The endpoint and config records are written even when their members are unset; only oidc can
  // be None as a whole.
  out.field("endpoint", endpoint_value(config.endpoint))
      .field("config", server_config_value(config.config))
      .field("oidc", config.oidc ? DebugValue::some(oidc_value(*config.oidc)) : DebugValue::atom("None"));
  // The alternate flag reaches nothing but the rendering; the tree is the same for both forms.
  return out.render(alternate);
}

}  // namespace vossel::grpc
