// The environment configuration's debug form, as the sign-in log shows it.

#include <gtest/gtest.h>

#include "vossel/grpc/environment_client.hpp"

namespace vossel::grpc {
namespace {

// The expected texts are compared whole, so adding, renaming or reordering a field in the debug
// form breaks this test.
TEST(EnvironmentDebugForm, ListsEveryFieldInOrder) {
  EnvironmentConfig bare;
  EnvironmentConfig full;
  full.endpoint.auth_url = "grpcs://auth";
  full.endpoint.storage_url = "quic://store";
  full.endpoint.user_url = "https://users";
  full.config.max_query_batch = 1024;
  // Zero is set on purpose: a present 0 must print as Some(0), while the untouched value in the
  // bare configuration prints as None.
  full.config.compression_mode = 0;
  Oidc oidc;
  oidc.issuer = "https://id.example";
  // The embedded quote checks escaping: it must come out with a backslash before it.
  oidc.client_id = "desk\"top";
  oidc.scopes = {"openid", "offline_access"};
  oidc.preferred = true;
  oidc.scope_template = "repo:{id}";
  oidc.client_credentials_scopes = {"svc"};
  // The resource template and token exchange issuer stay unset, so None also appears between
  // filled fields.
  full.oidc = oidc;

  const std::string no_urls =
      "auth_url: None, repository_url: None, storage_url: None, revision_url: None, lock_url: None, "
      "notification_url: None, user_url: None";
  const struct {
    const EnvironmentConfig* config;
    std::string expected;
  } cases[] = {
      {&bare, "EnvironmentConfig { endpoint: Endpoint { " + no_urls +
                  " }, config: ServerConfig { max_query_batch: 0, compression_mode: None }, oidc: None }"},
      {&full,
       "EnvironmentConfig { endpoint: Endpoint { auth_url: Some(\"grpcs://auth\"), repository_url: None, "
       "storage_url: Some(\"quic://store\"), revision_url: None, lock_url: None, notification_url: None, "
       "user_url: Some(\"https://users\") }, config: ServerConfig { max_query_batch: 1024, compression_mode: Some(0) }, "
       "oidc: Some(Oidc { issuer: \"https://id.example\", client_id: \"desk\\\"top\", scopes: [\"openid\", "
       "\"offline_access\"], preferred: true, resource_template: None, scope_template: Some(\"repo:{id}\"), "
       "token_exchange_issuer: None, client_credentials_scopes: [\"svc\"] }) }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_form(*c.config), c.expected);

  const std::string pretty = debug_form(full, true);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check. The pretty form indents four spaces per level and gives the value inside Some its own
  // line with a trailing comma.
  EXPECT_EQ(pretty.rfind("EnvironmentConfig {\n    endpoint: Endpoint {\n        auth_url: Some(\n            \"grpcs://auth\",\n", 0), 0u)
      << pretty;
}

}  // namespace
}  // namespace vossel::grpc
