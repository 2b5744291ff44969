#pragma once
// Shared helpers of the authentication tests: JWTs made for a test, and a
// token store of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "vossel/auth/base64.hpp"
#include "vossel/auth/discovery.hpp"
#include "vossel/auth/request_tokens.hpp"
#include "vossel/auth/sealing.hpp"
#include "vossel/testing/env_guard.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::auth::testing {

inline std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A token with `claims` over the default ones (iss, sub, aud, exp in an hour);
// the signature is not one (nothing checks it).
inline std::string make_jwt(const nlohmann::json& claims = nlohmann::json::object(), const std::string& alg = "HS256") {
  nlohmann::json c = {{"iss", "https://issuer.example"}, {"sub", "sub-1"}, {"aud", "vossel"}, {"exp", now_seconds() + 3600}};
  for (auto it = claims.begin(); it != claims.end(); ++it) {
    if (it.value().is_null()) c.erase(it.key());
    else c[it.key()] = it.value();
  }
  const std::string header = nlohmann::json{{"alg", alg}, {"typ", "JWT"}}.dump();
  return base64url_encode(as_bytes(header)) + "." + base64url_encode(as_bytes(c.dump())) + ".c2ln";
}

// A store folder of the test's own, with the sealing key in the fallback
// file (no Secret Service answers: the session bus address leads nowhere).
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VOSSEL_AUTH_PATH", (tmp.path() / "store").string());
    env.set("VOSSEL_AUTH_STORE", std::nullopt);
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vossel-test-bus");
    forget_cached_sealing_keys();
    clear_discovery_cache();
    clear_authorization_cache();
  }
  void TearDown() override { forget_cached_sealing_keys(); }

  std::filesystem::path store() const { return tmp.path() / "store"; }

  vossel::testing::TempDir tmp;
  vossel::testing::EnvGuard env;
};

}  // namespace vossel::auth::testing
