#pragma once
// The sign-in calls of the engine's public interface and the identity
// choice built on them. Shape of call.hpp; neither call has a span name or
// writes the "Executing command" lines.
//
//   lookup_remote_identities   one event 10 per identity of the token store
//   sign_in_to_remote          signs the user in to the server of `remote`
//                              (an address without "://" is a "vossels://"
//                              one) through the authentication service its
//                              environment names: event 7 with the address
//                              the user must open (the engine opens no
//                              browser: the program forwards it), events 235
//                              while the sign-in waits, event 8 with the
//                              identity once the token is stored. The
//                              way (login service or identity provider) is
//                              chosen with the globals' `auth_mode` as every
//                              connect chooses its authentication path.
//                              Refusals:
//                              "selecting the authentication path: No
//                              authentication configured on server" (status
//                              -1), the environment's and the sign-in's
//                              failures with their status.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/client/call.hpp"
#include "vossel/client/globals.hpp"

namespace vossel::client::auth {

inline constexpr std::uint32_t kSignInAddressEventKind = 7;
inline constexpr std::uint32_t kSignInIdentityEventKind = 8;
inline constexpr std::uint32_t kRemoteIdentityEventKind = 10;
inline constexpr std::uint32_t kSignInPendingEventKind = 235;

struct VosselSignInAddressEvent {  // 7
  std::string address{};
  std::string user_code{};  // empty: none to type
};
struct VosselSignInIdentityEvent {  // 8
  std::string identity{};
  std::string display{};
};
struct VosselSignInPendingEvent {  // 235
  std::uint64_t elapsed_s = 0;
  std::uint64_t interval_s = 0;
  std::uint64_t remaining_s = 0;
};

// Event 10: one token-store record. `remotes` are the names of the remotes
// it serves (the entry's server, then the token's root domains).
struct VosselRemoteIdentityEvent {
  std::string identity{};
  std::vector<std::string> remotes{};
  std::uint64_t expiry_ms = 0;  // 0: none
  std::uint8_t flag = 0;        // set: the record is not to be used
  std::string server{};
  std::string repository{};
};

// Whether the environment of the server of `remote` names a way to sign in
// (an authentication service or an identity provider). Failures, each with
// the display text of the cause: "parsing remote url: {}" (no connection is
// opened), "fetching environment: {}" (no client could be had), "getting
// environment config: {}" (the request failed). Blocks; not for engine threads.
std::expected<bool, std::string> remote_offers_sign_in(std::string_view remote);

VosselCall lookup_remote_identities(VosselGlobals globals, std::uint8_t flag,
                                    std::optional<VosselEventCallback> callback);
VosselCall sign_in_to_remote(VosselGlobals globals, std::string remote, std::optional<VosselEventCallback> callback);

// Whether the stored remote name `name` (a host, a domain with or without a
// leading ".", or an address) serves the remote address `remote`: only as
// its whole host or as a suffix at a dot boundary ("corp.com" serves
// "a.corp.com", never "evilcorp.com").
bool remote_name_serves(std::string_view name, std::string_view remote);

// The identity of the first event-10 record whose flag is clear, whose
// expiry is 0 or after `now_ms`, and one of whose names serves `remote`.
std::optional<std::string> pick_identity_for_remote(const std::vector<VosselEvent>& events, std::string_view remote,
                                                    std::uint64_t now_ms);

// Runs the lookup and picks the identity for `remote` (none also when the
// lookup fails).
std::optional<std::string> current_identity_for_remote(const VosselGlobals& globals, std::string_view remote,
                                                       std::uint8_t flag);

}  // namespace vossel::client::auth
