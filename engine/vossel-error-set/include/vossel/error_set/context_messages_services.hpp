#pragma once
// Context messages of the credential store, notifications, storage, transports
// and the engine's top-level calls: one namespace per area, each with its
// `Area` (source module and the error sets its steps convert into) and its
// messages. Texts stand exactly as the engine shows them, typos included.

#include <array>
#include <string_view>

#include "vossel/error_set/context_message.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::error_set::context {

// vossel-credential/src/token_store
namespace credential_token_store {
struct Area {
  static constexpr std::string_view path = "vossel-credential/src/token_store";
  static constexpr std::string_view target_names = "SharedError";
  using targets = TargetSets<SharedError>;
};
inline constexpr SourceMessage<Area> token_store_entry_vanished_while_the_store_was_locked{
    "Token store entry vanished while the store was locked"};
}  // namespace credential_token_store

// vossel-notification/src/client
namespace notification_client {
struct Area {
  static constexpr std::string_view path = "vossel-notification/src/client";
  static constexpr std::string_view target_names = "NotificationClientError";
  using targets = TargetSets<NotificationClientError>;
};
inline constexpr ContextMessage<Area> subscribing_to_the_notification_stream{"subscribing to the notification stream"};
}  // namespace notification_client

// vossel-storage/src/defragment
namespace storage_defragment {
struct Area {
  static constexpr std::string_view path = "vossel-storage/src/defragment";
  static constexpr std::string_view target_names = "StorageError";
  using targets = TargetSets<StorageError>;
};
inline constexpr ContextMessage<Area> permit{"permit"};
}  // namespace storage_defragment

// vossel-storage/src/local/immutable_store
namespace storage_local_immutable_store {
struct Area {
  static constexpr std::string_view path = "vossel-storage/src/local/immutable_store";
  static constexpr std::string_view target_names = "ImmutableStoreOpenError, DataStoreError, SharedError";
  using targets = TargetSets<ImmutableStoreOpenError, DataStoreError, SharedError>;
};
inline constexpr ContextMessage<Area> failed_to_create_data_store_for_repository{
    "Failed to create data store for repository."};
inline constexpr ContextMessage<Area> failed_to_create_group_directory_for_fan_out_commit{
    "Failed to create group directory for fan-out commit"};
inline constexpr ContextMessage<Area> failed_to_delete_level_pending{"Failed to delete level.pending"};
inline constexpr ContextMessage<Area> failed_to_deserialize_storage_bucket{"Failed to deserialize storage bucket"};
inline constexpr ContextMessage<Area> failed_to_load_payload_from_local_storage{
    "Failed to load payload from local storage."};
inline constexpr ContextMessage<Area> failed_to_load_store_info_file{"Failed to load store info file"};
inline constexpr ContextMessage<Area> failed_to_obliterate_payload_from_pack_store{
    "Failed to obliterate payload from pack store."};
inline constexpr ContextMessage<Area> failed_to_read_group_directory{"Failed to read group directory"};
inline constexpr ContextMessage<Area> failed_to_read_level_marker_for_group{"Failed to read level marker for group"};
inline constexpr ContextMessage<Area> failed_to_read_storage_bucket{"Failed to read storage bucket"};
inline constexpr ContextMessage<Area> failed_to_recover_pending_level_transition_for_group{
    "Failed to recover pending level transition for group"};
inline constexpr ContextMessage<Area> failed_to_remove_corrupt_storage_bucket{
    "Failed to remove corrupt storage bucket"};
inline constexpr ContextMessage<Area> failed_to_remove_stale_files_from_the_group_directory{
    "Failed to remove stale files from the group directory"};
inline constexpr ContextMessage<Area> failed_to_rename_new_bucket_file_during_fan_out_commit{
    "Failed to rename .new bucket file during fan-out commit"};
inline constexpr ContextMessage<Area> failed_to_roll_a_failed_fan_out_commit_forward{
    "Failed to roll a failed fan-out commit forward"};
inline constexpr ContextMessage<Area> failed_to_serialize_storage_bucket{"Failed to serialize storage bucket"};
inline constexpr ContextMessage<Area> failed_to_write_level_marker{"Failed to write level marker"};
inline constexpr ContextMessage<Area> failed_to_write_level_marker_for_empty_group{
    "Failed to write level marker for empty group"};
inline constexpr ContextMessage<Area> failed_to_write_level_pending{"Failed to write level.pending"};
inline constexpr ContextMessage<Area> level_marker_task{"level marker task"};
inline constexpr ContextMessage<Area> read_from_packstore_failed{"Read from packstore failed"};
inline constexpr ContextMessage<Area> task_failed{"Task failed"};
}  // namespace storage_local_immutable_store

// vossel-storage/src/local/immutable_store/info
namespace storage_local_immutable_store_info {
struct Area {
  static constexpr std::string_view path = "vossel-storage/src/local/immutable_store/info";
  static constexpr std::string_view target_names = "ImmutableStoreOpenError";
  using targets = TargetSets<ImmutableStoreOpenError>;
};
inline constexpr ContextMessage<Area> failed_to_load_store_info_file{"Failed to load store info file"};
inline constexpr ContextMessage<Area> failed_to_store_initial_info_file{"Failed to store initial info file"};
}  // namespace storage_local_immutable_store_info

// vossel-storage/src/local/mutable_store
namespace storage_local_mutable_store {
struct Area {
  static constexpr std::string_view path = "vossel-storage/src/local/mutable_store";
  static constexpr std::string_view target_names = "SharedError";
  using targets = TargetSets<SharedError>;
};
inline constexpr ContextMessage<Area> level_marker_task{"level marker task"};
}  // namespace storage_local_mutable_store

// vossel-storage/src/packstore
namespace storage_packstore {
struct Area {
  static constexpr std::string_view path = "vossel-storage/src/packstore";
  static constexpr std::string_view target_names = "SharedError";
  using targets = TargetSets<SharedError>;
};
// Packstore file path.
inline constexpr ContextTemplate<Area, 1> failed_reading_packstore_file{"Failed reading packstore file {}"};
// Packstore directory path.
inline constexpr ContextTemplate<Area, 1> failed_to_create_packstore_directory{
    "Failed to create packstore directory {}"};
// Packstore directory path.
inline constexpr ContextTemplate<Area, 1> failed_to_read_packstore_directory{"Failed to read packstore directory {}"};
}  // namespace storage_packstore

// vossel-storage/src/read
namespace storage_read {
struct Area {
  static constexpr std::string_view path = "vossel-storage/src/read";
  static constexpr std::string_view target_names = "StorageError";
  using targets = TargetSets<StorageError>;
};
inline constexpr ContextMessage<Area> permit_failed{"permit failed"};
inline constexpr ContextMessage<Area> reading_the_content_into_the_callers_buffer{
    "reading the content into the caller's buffer"};
}  // namespace storage_read

// vossel-storage/src/write
namespace storage_write {
struct Area {
  static constexpr std::string_view path = "vossel-storage/src/write";
  static constexpr std::string_view target_names = "StorageError";
  using targets = TargetSets<StorageError>;
};
inline constexpr ContextMessage<Area> permit_failed{"permit failed"};
}  // namespace storage_write

// vossel-transport/src/auth/exchange
namespace transport_auth_exchange {
struct Area {
  static constexpr std::string_view path = "vossel-transport/src/auth/exchange";
  static constexpr std::string_view target_names = "TransportError, SharedError";
  using targets = TargetSets<TransportError, SharedError>;
};
inline constexpr ContextMessage<Area> could_not_decode_token{"Could not decode token"};
inline constexpr ContextMessage<Area> exchanging_the_login_token{"exchanging the login token"};
inline constexpr ContextMessage<Area> refreshing_the_login_token{"refreshing the login token"};
inline constexpr ReplacingMessage<Area> the_login_token_has_expired_and_there_is_no_refresh_token{
    "the login token has expired and there is no refresh token"};
inline constexpr LoggedMessage<Area> the_token_is_not_suitable_for_what_you_intend_to_do{
    "The token is not suitable for what you intend to do", "vossel_transport::auth::exchange"};
inline constexpr SourceMessage<Area> the_token_refresh_task_ended_without_an_answer{
    "The token refresh task ended without an answer"};
}  // namespace transport_auth_exchange

// vossel-transport/src/connection
namespace transport_connection {
struct Area {
  static constexpr std::string_view path = "vossel-transport/src/connection";
  static constexpr std::string_view target_names = "TransportError";
  using targets = TargetSets<TransportError>;
};
inline constexpr ContextMessage<Area> authenticating_the_given_identity{"authenticating the given identity"};
inline constexpr ContextMessage<Area> resolving_a_stored_identity{"resolving a stored identity"};
}  // namespace transport_connection

// vossel-transport/src/grpc
namespace transport_grpc {
struct Area {
  static constexpr std::string_view path = "vossel-transport/src/grpc";
  static constexpr std::string_view target_names = "SharedError";
  using targets = TargetSets<SharedError>;
};
// Remote as text.
inline constexpr ContextTemplate<Area, 1> configuring_tls_for{"configuring TLS for {}"};
// Remote as text.
inline constexpr ContextTemplate<Area, 1> connect{"connect: {}"};
// Remote as text.
inline constexpr ContextTemplate<Area, 1> grpc_connection_task_to{"gRPC connection task to {}"};
// Remote as text.
inline constexpr ContextTemplate<Area, 1> remote_is_invalid{"remote {} is invalid"};
// Remote as text.
inline constexpr ContextTemplate<Area, 1> setting_user_agent_for{"setting user agent for {}"};
}  // namespace transport_grpc

// vossel-transport/src/session
namespace transport_session {
struct Area {
  static constexpr std::string_view path = "vossel-transport/src/session";
  static constexpr std::string_view target_names = "SharedError";
  using targets = TargetSets<SharedError>;
};
inline constexpr ContextMessage<Area> session_start_task_join{"session_start task join"};
}  // namespace transport_session

// vossel/src/branch
namespace vossel_branch {
struct Area {
  static constexpr std::string_view path = "vossel/src/branch";
  static constexpr std::string_view target_names = "PushError, BranchError";
  using targets = TargetSets<PushError, BranchError>;
};
inline constexpr ContextMessage<Area> acquiring_remote{"acquiring remote"};
inline constexpr ContextMessage<Area> failed_to_connect_to_remote{"Failed to connect to remote"};
}  // namespace vossel_branch

// vossel/src/remote/network/socket
namespace vossel_remote_network_socket {
struct Area {
  static constexpr std::string_view path = "vossel/src/remote/network/socket";
  static constexpr std::string_view target_names = "SharedError";
  using targets = TargetSets<SharedError>;
};
inline constexpr ContextMessage<Area> locating_the_service_socket{"locating the service socket"};
}  // namespace vossel_remote_network_socket

// vossel/src/repository
namespace vossel_repository {
struct Area {
  static constexpr std::string_view path = "vossel/src/repository";
  static constexpr std::string_view target_names = "RepositoryError";
  using targets = TargetSets<RepositoryError>;
};
inline constexpr ContextMessage<Area> invalid_repository_path{"Invalid repository path"};
inline constexpr ContextMessage<Area> invalid_revision{"Invalid revision"};
}  // namespace vossel_repository

// vossel/src/revision
namespace vossel_revision {
struct Area {
  static constexpr std::string_view path = "vossel/src/revision";
  static constexpr std::string_view target_names = "MergeError";
  using targets = TargetSets<MergeError>;
};
inline constexpr ContextMessage<Area> resolving_cherry_pick_with_mine{"resolving cherry-pick with mine"};
inline constexpr ContextMessage<Area> resolving_cherry_pick_with_theirs{"resolving cherry-pick with theirs"};
inline constexpr ContextMessage<Area> resolving_revert_with_mine{"resolving revert with mine"};
inline constexpr ContextMessage<Area> resolving_revert_with_theirs{"resolving revert with theirs"};
}  // namespace vossel_revision
}  // namespace vossel::error_set::context
