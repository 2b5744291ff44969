#pragma once
// Making a repository: vossel::repository::create (the public operation),
// its body and the local side it writes (the instance mount).
//
// A new repository folder ".vossel" in the target holds "id", "instance",
// "records/no-store" (unless the stores are local-only), the stores (unless
// a shared store is used) and "config.toml" (written last: a folder without
// it is the trace of a failed creation). The stores get the repository's
// metadata record and its pointer, the name-to-id mapping, the default
// branch "main" (id: the first 16 bytes of BLAKE3("main")), the instance's
// registration and its "anchor-current-branch". Event 133 announces the
// repository.
//
// The call's switches come from the ExecutionContext: `dry_run` (nothing
// written, the event still sent), `local_only` or `stay_local` (offline:
// the server is not contacted) and `filter_bypass` (the force switch).

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vossel/config/config_record.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/repository/repository_name.hpp"
#include "vossel/repository/repository_paths.hpp"
#include "vossel/storage/engine_events.hpp"

namespace vossel::repository {

inline constexpr std::uint32_t kRepositoryCreatedEvent = kRepositoryNoticeEvent;
inline constexpr const char* kDefaultBranchName = "main";
inline constexpr std::size_t kMaxRepositoryNameBytes = 1000;

// Event 133: the repository, its name and its path.
using RepositoryCreatedEvent = RepositoryNoticeEvent;

enum class VosselVfsChoice : std::uint32_t { None = 0, Default = 1, Swfs = 2, Fuse = 3 };
enum class VosselSharedStoreChoice : std::uint32_t { Inherit = 0, Enabled = 1, Disabled = 2 };

struct VosselRepositoryCreateArgs {
  std::string repository_url{};  // a URL, or a bare name; empty: none
  std::string description{};     // empty: none
  std::string id{};              // 32 hex digits; anything else or all zero: none
  VosselVfsChoice vfs = VosselVfsChoice::None;
  VosselSharedStoreChoice use_shared_store = VosselSharedStoreChoice::Inherit;
  std::string shared_store_path{};  // empty: the default

  // "VosselRepositoryCreateArgs { repository_url: \"...\", ... }".
  std::string debug() const;
};

// The server side of creation, in the steps whose failures it tells apart:
// the connection to the remote ("connecting to remote"), its repository
// service ("acquiring repository service") and the service's create
// ("creating repository on server"). The connection reports the user name it
// acts as: the server records it as the creator, and the local
// configuration falls back on it when the call names no identity. Without a
// connector an online creation with a remote URL fails with `NotConnected`
// naming the remote.
struct RemoteRepositoryCreate {
  RepositoryId id{};
  std::string name;
  std::string description;
  std::array<std::uint8_t, 16> default_branch{};
  std::string default_branch_name;
  std::string creator;  // the connection's user name
};
class RemoteRepositoryService {
 public:
  virtual ~RemoteRepositoryService() = default;
  virtual asio::awaitable<RepositoryResult<void>> create(RemoteRepositoryCreate request) = 0;
};
class RemoteRepositoryConnection {
 public:
  virtual ~RemoteRepositoryConnection() = default;
  // Empty: the connection knows no user name.
  virtual std::string user_name() const = 0;
  virtual asio::awaitable<RepositoryResult<std::shared_ptr<RemoteRepositoryService>>> repository_service() = 0;
};
using RemoteRepositoryConnector =
    std::function<asio::awaitable<RepositoryResult<std::shared_ptr<RemoteRepositoryConnection>>>(std::string remote_url)>;

// What the body receives from the entry.
struct RepositoryCreateRequest {
  std::filesystem::path target;  // absolute
  std::string repository_url;
  std::optional<std::string> description;
  std::optional<RepositoryId> requested_id;
  config::VfsConfig vfs;
  std::optional<config::SharedStoreToUseConfig> shared_store;
  // The creator recorded in the metadata (the call's identity); none: empty.
  std::optional<std::string> identity;
  RemoteRepositoryConnector remote;
  std::filesystem::path working_directory;  // the call's; empty: the process's
};

// Whether `name` is a valid repository name: 1 to 1000 bytes of A-Z, a-z,
// 0-9, '_', '.', '-' and '/', every '/'-separated part non-empty and not
// starting with '.'.
bool valid_repository_name(std::string_view name);

// The requested id: exactly 32 hex digits that do not decode to zero.
std::optional<RepositoryId> parse_requested_repository_id(std::string_view text);

// The creation body (see the file comment). Failures are `RepositoryError`
// values with the context of the failing step.
asio::awaitable<RepositoryResult<void>> create_repository_on_disk(RepositoryCreateRequest request);

// The local side of a new repository and its first instance, under the
// caller's write token; returns the opened handle. Refuses a target that is
// not UTF-8 or holds a NUL (`InvalidPath`), fuse ("FUSE instances are only
// supported on Linux") and swfs ("Attempting to create a virtual-filesystem
// instance outside the service") before writing anything.
struct InstanceMountRequest {
  std::filesystem::path target;
  RepositoryId repository{};
  std::array<std::uint8_t, 16> default_branch{};
  std::string default_branch_name;
  config::RepositoryConfig config;
  bool local_store = false;  // stores kept in the folder, no records marker
  // The call's working folder: a relative shared store folder (the
  // configured default included) resolves there; empty: the process's.
  std::filesystem::path working_directory;
};
asio::awaitable<RepositoryResult<SharedRepository>> create_instance_mount(InstanceMountRequest request,
                                                                          SharedWriteToken token);

// vossel::repository::create: `args.repository_url` etc. as above; a
// relative target is taken from `working_directory`. Runs the body like a
// writing call (log lines, level-5 failure line, event 2) and returns the
// outcome. `identity` is the call's identity (the metadata's creator).
asio::awaitable<CallOutcome> create(VosselRepositoryCreateArgs args, std::filesystem::path target,
                                    std::filesystem::path working_directory = {},
                                    std::optional<std::string> identity = std::nullopt,
                                    RemoteRepositoryConnector remote = {});

}  // namespace vossel::repository
