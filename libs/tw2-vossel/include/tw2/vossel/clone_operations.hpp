#pragma once
// Bringing a Vossel repository into a folder: "clone" copies one from a
// server, "create" makes one without a server, "create-on-server" makes one
// on a server and binds the folder to it. Each runs one engine call in the
// back end's frame (start and end records, events, progress, cancellation).
// All three block the calling thread.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/clone_engine_entry.hpp"
#include "vossel/client/globals.hpp"
#include "vossel/client/repository.hpp"

namespace tw2::vossel {

// The remote of a repository created in its folder without a server.
inline constexpr std::string_view kLocalPlaceholderRemote = "vossel://localhost/tw2";
// The identity of the fresh engine environment that materialisation and the
// clone preflight make.
inline constexpr std::string_view kProductIdentity = "tw2";

// The records each operation hands the engine (exposed for the tests that
// pin their values).
::vossel::client::VosselGlobals clone_globals(const std::filesystem::path& target, std::string identity);
VosselRepositoryCloneArgs clone_arguments(std::string remote_url, std::optional<std::string> view);
::vossel::client::VosselGlobals create_local_globals(const std::filesystem::path& target, std::string identity);
::vossel::client::repository::VosselRepositoryCreateArgs create_local_arguments();
::vossel::client::VosselGlobals create_on_server_globals(const std::filesystem::path& target,
                                                         std::string identity);
::vossel::client::repository::VosselRepositoryCreateArgs create_on_server_arguments(
    std::string server_url, const std::array<std::uint8_t, 16>& repository_id);

// 32 lowercase hex digits, high digit first, no separators.
std::string repository_id_hex(const std::array<std::uint8_t, 16>& id);

// Log name "clone". Offline: "No network connection" (exit code 28) before
// anything is logged. After the engine call, whatever its outcome, the
// target's store is flushed; a failure (the call's, else the flush's) passes
// the locked-working-file classification with the target as root.
// Cancelled: `Cancelled` (the flush and classification still run), unless
// the engine completed the clone all the same: then its success.
// A clone that does not succeed leaves the target as it found it: of what
// is new in it only what the clone can have added is removed, its
// repository folder and the files, links and then emptied folders at paths
// of the cloned tree (read from the server once more, remote_tree_paths); a
// new entry at any other path, or at any path while the tree's paths cannot
// be read, stays and is logged. A target the clone made goes again, with the
// parents made with it, while left empty. So the same clone can be started
// once more. Nothing is removed when the target held a repository already,
// or could not be read, before the call.
std::expected<void, vcs::VcsError> backend_clone(const std::filesystem::path& target, std::string_view remote_url,
                                                 std::optional<std::string> view, std::string identity,
                                                 const LogScope& log_scope);

// Log name "create": a repository bound to "vossel://localhost/tw2", local
// only; no connectivity check, no store flush.
std::expected<void, vcs::VcsError> backend_create_local(const std::filesystem::path& target, std::string identity,
                                                        const LogScope& log_scope);

// Log name "create-on-server". Offline: "No network connection" before
// anything is logged. No store flush.
std::expected<void, vcs::VcsError> backend_create_on_server(std::string identity,
                                                            const std::filesystem::path& target,
                                                            std::string_view server_url,
                                                            const std::array<std::uint8_t, 16>& repository_id,
                                                            const LogScope& log_scope);

}  // namespace tw2::vossel
