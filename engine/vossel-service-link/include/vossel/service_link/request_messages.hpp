#pragma once
// The request envelope of a delegated call (`ServiceRequest`): the caller's
// call settings (`VosselGlobals`, 28 fields), the operation with its argument
// record (`VosselCall`, positions 0 to 161) and three environment values of
// the client process. The client encodes it once per call; the decoder serves
// the stand-in service and the tests.
//
// Payload layout (columnar, columnar_codec.hpp): the 28 globals columns in
// field order, the call position (one byte), the chosen variant's columns,
// then a presence byte for each of the three environment values and, for the
// present ones, a column of 8-byte lengths and their bytes.
// Texts are owned std::strings; an empty text encodes like an absent one.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/service_link/wire_value.hpp"

namespace vossel::service_link {

inline constexpr std::size_t kCallVariantCount = 162;

enum class VosselAuthMode : std::uint32_t { Auto = 0, Grpc = 1, Oidc = 2 };
enum class VosselVfs : std::uint32_t { None = 0, Default = 1, Swfs = 2, Fuse = 3 };
enum class VosselUseSharedStore : std::uint32_t { Inherit = 0, Enabled = 1, Disabled = 2 };

// The call settings every public engine operation takes, in wire order. The
// encoder copies every field unchanged; it checks nothing (the engine refuses
// `local` together with `remote`).
struct VosselGlobals {
  std::string path;
  std::string working_directory;
  std::string call_id;
  std::string identity;
  std::uint8_t force = 0;
  std::uint8_t offline = 0;
  std::uint8_t local = 0;
  std::uint8_t remote = 0;
  std::uint8_t dry_run = 0;
  std::uint32_t storage_connection_count = 0;
  std::uint32_t setting_11 = 0;
  std::uint8_t setting_12 = 0;
  std::uint8_t setting_13 = 0;
  std::uint8_t setting_14 = 0;
  std::uint64_t file_parallel_count_limit = 0;
  std::uint64_t setting_16 = 0;
  std::uint64_t compress_task_limit = 0;
  std::uint8_t setting_18 = 0;
  std::uint64_t setting_19 = 0;
  std::uint8_t setting_20 = 0;
  std::uint8_t setting_21 = 0;
  std::string supplied_credential_1;
  std::string supplied_credential_2;
  std::uint32_t setting_24 = 0;
  std::uint64_t setting_25 = 0;
  VosselAuthMode auth_mode = VosselAuthMode::Auto;
  std::uint8_t skip_verify = 0;
  std::uint8_t setting_28 = 0;

  WireRecord to_wire() const;
  static VosselGlobals from_wire(const WireRecord& record);
  bool operator==(const VosselGlobals&) const = default;
};

struct VosselFragmentAddress {
  std::array<std::uint8_t, 32> hash{};
  std::array<std::uint8_t, 16> partition{};
};

// --- Argument records of the variants this client sends --------------------
// Each names its call position and gives its wire record.

#define VOSSEL_ARGS_RECORD(Name, position)             \
  static constexpr std::uint8_t kCallPosition = position; \
  WireRecord to_wire() const

// The sign-in flow's two calls. The sign-in carries the remote's address
// and two flags this client always sends as 1 and 0; the token-store call
// carries one byte, sent as 0.
struct VosselAuthLoginArgs {
  std::string remote;
  std::uint8_t first_flag = 1, second_flag = 0;
  VOSSEL_ARGS_RECORD(VosselAuthLoginArgs, 2);
};
struct VosselAuthCheckArgs {
  std::uint8_t flag = 0;
  VOSSEL_ARGS_RECORD(VosselAuthCheckArgs, 3);
};
struct VosselBranchCreateArgs {
  std::string branch, category, id;
  VOSSEL_ARGS_RECORD(VosselBranchCreateArgs, 7);
};
struct VosselBranchInfoArgs {
  std::string branch, link;
  VOSSEL_ARGS_RECORD(VosselBranchInfoArgs, 8);
};
struct VosselBranchArchiveArgs {
  std::string branch, layer;
  std::uint8_t include_layers = 0;
  std::string link;
  std::uint8_t include_links = 0;
  VOSSEL_ARGS_RECORD(VosselBranchArchiveArgs, 12);
};
struct VosselBranchListArgs {
  std::uint8_t archived = 0;
  VOSSEL_ARGS_RECORD(VosselBranchListArgs, 13);
};
struct VosselBranchMergeAbortArgs {
  std::string link;
  std::uint8_t ignore_links = 0;
  VOSSEL_ARGS_RECORD(VosselBranchMergeAbortArgs, 14);
};
struct VosselBranchMergeStartArgs {
  std::string branch, message;
  std::uint8_t no_commit = 0;
  std::string link;
  std::uint8_t ignore_links = 0;
  std::vector<std::string> inherit_metadata, link_paths, link_messages;
  VOSSEL_ARGS_RECORD(VosselBranchMergeStartArgs, 21);
};
// The records that carry only a list of paths, each at its own position.
template <std::uint8_t Position>
struct VosselPathsArgs {
  std::vector<std::string> paths;
  static constexpr std::uint8_t kCallPosition = Position;
  WireRecord to_wire() const { return WireRecord{WireValue::texts(paths)}; }
};
using VosselBranchMergeUnresolveArgs = VosselPathsArgs<15>;
using VosselBranchMergeResolveArgs = VosselPathsArgs<17>;
using VosselBranchMergeResolveMineArgs = VosselPathsArgs<18>;
using VosselBranchMergeResolveTheirsArgs = VosselPathsArgs<19>;
using VosselFileHashArgs = VosselPathsArgs<31>;
using VosselFileUnstageArgs = VosselPathsArgs<45>;
using VosselRevisionCherryPickUnresolveArgs = VosselPathsArgs<95>;
using VosselRevisionCherryPickResolveArgs = VosselPathsArgs<97>;
using VosselRevisionCherryPickResolveMineArgs = VosselPathsArgs<98>;
using VosselRevisionCherryPickResolveTheirsArgs = VosselPathsArgs<99>;
using VosselRevisionRevertUnresolveArgs = VosselPathsArgs<102>;
using VosselRevisionRevertResolveArgs = VosselPathsArgs<104>;
using VosselRevisionRevertResolveMineArgs = VosselPathsArgs<105>;
using VosselRevisionRevertResolveTheirsArgs = VosselPathsArgs<106>;

// The records without fields.
template <std::uint8_t Position>
struct VosselNoArgs {
  static constexpr std::uint8_t kCallPosition = Position;
  WireRecord to_wire() const { return {}; }
};
using VosselRevisionCherryPickAbortArgs = VosselNoArgs<94>;
using VosselRevisionRevertAbortArgs = VosselNoArgs<101>;
using VosselNotificationSubscribeArgs = VosselNoArgs<117>;
using VosselNotificationUnsubscribeArgs = VosselNoArgs<118>;

struct VosselBranchSwitchArgs {
  std::string branch, revision;
  std::uint8_t reset = 0, bare = 0;
  VOSSEL_ARGS_RECORD(VosselBranchSwitchArgs, 22);
};
struct VosselBranchResetArgs {
  std::string revision, branch;
  VOSSEL_ARGS_RECORD(VosselBranchResetArgs, 23);
};
struct VosselBranchPushArgs {
  std::string branch;
  std::uint8_t fast_forward_merge = 0;
  VOSSEL_ARGS_RECORD(VosselBranchPushArgs, 25);
};
struct VosselFileInfoArgs {
  std::vector<std::string> paths;
  std::string revision;
  std::uint8_t local = 0, filtered = 0;
  VOSSEL_ARGS_RECORD(VosselFileInfoArgs, 29);
};
struct VosselFileHistoryArgs {
  std::string path, revision, branch;
  std::uint32_t length = 0, depth = 0;
  VOSSEL_ARGS_RECORD(VosselFileHistoryArgs, 32);
};
struct VosselFileResetArgs {
  std::vector<std::string> paths;
  std::string revision;
  std::uint8_t purge = 0;
  VOSSEL_ARGS_RECORD(VosselFileResetArgs, 37);
};
struct VosselFileStageArgs {
  std::vector<std::string> paths;
  std::uint32_t case_change = 0;
  std::uint8_t scan = 0;
  VOSSEL_ARGS_RECORD(VosselFileStageArgs, 39);
};
struct VosselFileStageMoveArgs {
  std::string from_path, to_path;
  VOSSEL_ARGS_RECORD(VosselFileStageMoveArgs, 41);
};
struct VosselFileWriteArgs {
  std::string address, path, revision, output;
  VOSSEL_ARGS_RECORD(VosselFileWriteArgs, 46);
};
struct VosselRepositoryCloneArgs {
  std::string repository_url, revision, view;
  std::uint8_t bare = 0, direct_file_write = 0;
  VosselVfs vfs = VosselVfs::None;
  std::string layer, layer_metadata, prefetch;
  VosselUseSharedStore use_shared_store = VosselUseSharedStore::Inherit;
  std::string shared_store_path;
  std::uint8_t no_tracking = 0;
  std::vector<std::string> root_files, dependency_tags;
  std::uint8_t dependency_recursive = 0;
  std::uint32_t dependency_depth_limit = 0;
  VOSSEL_ARGS_RECORD(VosselRepositoryCloneArgs, 66);
};
struct VosselRepositoryDumpArgs {
  std::string revision, path;
  std::uint64_t max_depth = 0;
  VOSSEL_ARGS_RECORD(VosselRepositoryDumpArgs, 68);
};
struct VosselRepositoryCreateArgs {
  std::string repository_url, description, id;
  VosselVfs vfs = VosselVfs::None;
  VosselUseSharedStore use_shared_store = VosselUseSharedStore::Inherit;
  std::string shared_store_path;
  VOSSEL_ARGS_RECORD(VosselRepositoryCreateArgs, 69);
};
struct VosselRepositoryStatusArgs {
  std::uint8_t staged = 0, scan = 0, check_dirty = 0, reset = 0, sync_point = 0, revision_only = 0, count = 0;
  std::vector<std::string> paths;
  VOSSEL_ARGS_RECORD(VosselRepositoryStatusArgs, 82);
};
struct VosselRevisionCommitArgs {
  std::string message, link;
  std::vector<std::string> link_paths, link_messages;
  std::string layer;
  std::vector<std::string> layer_paths, layer_messages;
  VOSSEL_ARGS_RECORD(VosselRevisionCommitArgs, 87);
};
struct VosselRevisionInfoArgs {
  std::string revision;
  std::uint8_t delta = 0, metadata = 0;
  VOSSEL_ARGS_RECORD(VosselRevisionInfoArgs, 88);
};
struct VosselRevisionDiffArgs {
  std::string revision_source, revision_target;
  std::vector<std::string> paths;
  VOSSEL_ARGS_RECORD(VosselRevisionDiffArgs, 89);
};
struct VosselRevisionHistoryArgs {
  std::string revision, branch;
  std::uint64_t date = 0;
  std::uint32_t length = 0;
  std::uint8_t only_branch = 0;
  VOSSEL_ARGS_RECORD(VosselRevisionHistoryArgs, 91);
};
struct VosselRevisionSyncArgs {
  std::string revision;
  std::uint8_t forward_changes = 0, reset = 0;
  std::vector<std::string> root_files, dependency_tags;
  std::uint8_t dependency_recursive = 0;
  std::uint32_t dependency_depth_limit = 0;
  std::string view;
  VOSSEL_ARGS_RECORD(VosselRevisionSyncArgs, 111);
};
struct VosselStorageRemoteConfig {
  std::string remote_url;
};
struct VosselStore {
  std::uint64_t handle_id = 0;
};
struct VosselStorageOpenArgs {
  std::string repository_path;
  std::uint8_t in_memory = 0;
  VosselStorageRemoteConfig remote_config;
  std::uint8_t has_remote_config = 0, skip_verify = 0;
  std::uint64_t cache_target_bytes = 0, cache_target_fragments = 0;
  VOSSEL_ARGS_RECORD(VosselStorageOpenArgs, 123);
};
struct VosselStorageCloseArgs {
  VosselStore handle;
  VOSSEL_ARGS_RECORD(VosselStorageCloseArgs, 124);
};
struct VosselStorageFlushArgs {
  VosselStore handle;
  VOSSEL_ARGS_RECORD(VosselStorageFlushArgs, 125);
};
struct VosselStorageGetFileItem {
  std::uint64_t id = 0;
  std::array<std::uint8_t, 16> repository{};
  VosselFragmentAddress address;
  std::string path;
  std::uint64_t offset = 0, length = 0;
  std::uint8_t flags = 0;
};
struct VosselStorageGetFileArgs {
  VosselStore handle;
  std::vector<VosselStorageGetFileItem> items;
  VOSSEL_ARGS_RECORD(VosselStorageGetFileArgs, 132);
};
#undef VOSSEL_ARGS_RECORD

// The operation and its argument record.
struct VosselCall {
  std::uint8_t position = 0;  // 0 to 161
  WireRecord args;            // laid out as call_variant_fields(position)

  template <class Args>
  static VosselCall of(const Args& args) {
    return VosselCall{Args::kCallPosition, args.to_wire()};
  }
};

// The variant's name ("BranchSwitch" for 22) and layout; empty beyond 161.
std::string_view call_variant_name(std::uint8_t position);
const FieldList& call_variant_fields(std::uint8_t position);

// The operation's request record as a delegated call carries it.
struct ServiceRequestRecord {
  VosselGlobals globals;
  VosselCall call;
};

// The client's values of VOSSEL_GLOBAL_PATH, VOSSEL_AUTH_PATH and
// VOSSEL_AUTH_STORE, in that order; absent when unset or not UTF-8.
using RequestEnvironment = std::array<std::optional<std::string>, 3>;
RequestEnvironment read_request_environment();

// The payload of one request. Total: the encoding cannot fail.
std::vector<std::uint8_t> encode_service_request(const ServiceRequestRecord& record,
                                                 const RequestEnvironment& environment);

struct DecodedServiceRequest {
  ServiceRequestRecord record;
  RequestEnvironment environment;
};
// The inverse, checking every length; none on damaged input.
std::optional<DecodedServiceRequest> decode_service_request(std::span<const std::uint8_t> payload);

}  // namespace vossel::service_link
