/*
 * Defines the compile-time texts that name a step when it fails, grouped so that a message's type
 * also says where it belongs. Each namespace declares an empty tag struct, `Area`, and passes it
 * as the template argument of the messages that follow it, so a step that uses a message also
 * picks up the module path and error types through `Area`. Fixed texts are `ContextMessage`, texts
 * with `{}` are `ContextTemplate` with the number of placeholders as second argument, and one text
 * is a `SpecifierMessage`. There are no functions and no mutable state here, so no order of calls
 * matters. The same identifier may stand in several namespaces, so refer to a message by its
 * qualified name.
 */
#pragma once
// Context messages of repositories, instances, layers, links, revisions, shared
// stores, staging and utilities of the revision code: one namespace per area,
// each with its `Area` (source module and the error sets its steps convert
// into) and its messages. Texts stand exactly as the engine shows them, typos
// included.

#include <array>
#include <string_view>

#include "vossel/error_set/context_message.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::error_set::context {

// vossel-revision/src/auth/login
namespace revision_auth_login {
// A tag that is used as a type: its members are static or type aliases, so no object of it is
// needed. Each namespace has its own `Area`, and these are unrelated types even where their
// contents are alike.
struct Area {
  // The namespace name follows from this path: drop `vossel-` and `src/`, then turn slashes into
  // underscores. Here `vossel-revision/src/auth/login` gives `revision_auth_login`.
  static constexpr std::string_view path = "vossel-revision/src/auth/login";
  // The text twin of `targets`. The compiler does not compare the two, so a change to the list of
  // error types has to be made in both, in the same order.
  static constexpr std::string_view target_names = "SharedError";
  using targets = TargetSets<SharedError>;
};
// The identifier is the text in lower case with spaces turned into underscores. `inline` gives a
// single object across all sources that include this header; a plain `constexpr` variable at
// namespace scope would be a separate copy in each.
inline constexpr ContextMessage<Area> decoding_token{"decoding token"};
}  // namespace revision_auth_login

// vossel-revision/src/instance
namespace revision_instance {
// Steps of this area can end in two different error sets, so both types are listed, and the name
// text joins them with a comma and a space.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/instance";
  static constexpr std::string_view target_names = "InstanceError, AnchorError";
  using targets = TargetSets<InstanceError, AnchorError>;
};
// Messages within an area are sorted by identifier, not by the order in which the steps run, so do
// not read a sequence out of their position.
inline constexpr ContextMessage<Area> failed_to_serialize_instance_metadata{"failed to serialize instance metadata"};
inline constexpr ContextMessage<Area> failed_to_set_created_in_metadata{"failed to set created in metadata"};
// The text keeps the capitals of `ID` although the identifier has `id`; the text cannot be rebuilt
// from the identifier, so copy it when moving the message.
inline constexpr ContextMessage<Area> failed_to_set_instance_id_in_metadata{"failed to set instance ID in metadata"};
inline constexpr ContextMessage<Area> failed_to_set_path_in_metadata{"failed to set path in metadata"};
// Three texts tell the anchor writes of this area apart: the current anchor, the branch of the
// current anchor and the staged anchor. They share one type, so the compiler accepts any of them
// in place of another.
inline constexpr ContextMessage<Area> failed_to_store_current_anchor{"failed to store current anchor"};
inline constexpr ContextMessage<Area> failed_to_store_current_anchor_branch{"failed to store current anchor branch"};
inline constexpr ContextMessage<Area> failed_to_store_instance_registration{"failed to store instance registration"};
inline constexpr ContextMessage<Area> failed_to_store_staged_anchor{"failed to store staged anchor"};
}  // namespace revision_instance

// vossel-revision/src/layer
namespace revision_layer {
// `LayerError` is the sole target here; shared errors are not listed, unlike in the repository and
// clone areas.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/layer";
  static constexpr std::string_view target_names = "LayerError";
  using targets = TargetSets<LayerError>;
};
// The link area has a message with the same identifier and text. Because the `Area` argument
// differs, this one leads to `LayerError` and that one to `LinkError`.
inline constexpr ContextMessage<Area> failed_deserializing_state{"Failed deserializing state"};
// Synchronizing compares twice, once against the file system and once between states. The two
// texts differ in just those words, so check which comparison failed before choosing one.
inline constexpr ContextMessage<Area> failed_to_calculate_file_system_diff_when_synchronizing{
    "Failed to calculate file system diff when synchronizing"};
inline constexpr ContextMessage<Area> failed_to_calculate_state_diff_when_synchronizing{
    "Failed to calculate state diff when synchronizing"};
inline constexpr ContextMessage<Area> failed_to_check_staged_and_dirty_nodes{"Failed to check staged and dirty nodes"};
inline constexpr ContextMessage<Area> failed_to_deserialize_revision_metadata{
    "Failed to deserialize revision metadata"};
// The text names the kind of value but not the key or revision, since a `ContextMessage` here has
// no placeholder to fill.
inline constexpr ContextMessage<Area> failed_to_get_the_metadata_value_for_revision_link{
    "Failed to get the metadata value for revision link"};
inline constexpr ContextMessage<Area> failed_to_load_configuration{"Failed to load configuration"};
inline constexpr ContextMessage<Area> failed_to_save_configuration{"Failed to save configuration"};
inline constexpr ContextMessage<Area> failed_to_serialize_layer_staged_revision_state{
    "Failed to serialize layer staged revision state"};
// The apostrophe is dropped in the identifier: `layer's` becomes `layers`. The text starts in
// lower case while others in this area start with a capital; keep that as it is, because the text
// is shown unchanged.
inline constexpr ContextMessage<Area> loading_a_batch_of_the_layers_history{"loading a batch of the layer's history"};
inline constexpr ContextMessage<Area> loading_a_batch_of_the_source_history{"loading a batch of the source history"};
// Separate from the message for loading a batch, so that a failure on a later batch can be told
// from one on the first. The source history below has the same pair.
inline constexpr ContextMessage<Area> loading_the_next_batch_of_the_layers_history{
    "loading the next batch of the layer's history"};
inline constexpr ContextMessage<Area> loading_the_next_batch_of_the_source_history{
    "loading the next batch of the source history"};
}  // namespace revision_layer

// vossel-revision/src/link
namespace revision_link {
// Link steps convert into `LinkError` even where their texts match those of the layer area.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/link";
  static constexpr std::string_view target_names = "LinkError";
  using targets = TargetSets<LinkError>;
};
inline constexpr ContextMessage<Area> failed_deserializing_state{"Failed deserializing state"};
// The identifier omits nothing here: the wording is `Failed getting`, not `Failed to get`. Both
// forms occur in this area, so search for the exact phrase.
inline constexpr ContextMessage<Area> failed_getting_branch_metadata{"Failed getting branch metadata"};
inline constexpr ContextMessage<Area> failed_resolving_link_node_path{"Failed resolving link node path"};
inline constexpr ContextMessage<Area> failed_staging_the_link_node{"Failed staging the link node"};
inline constexpr ContextMessage<Area> failed_to_connect_to_link_repository{"Failed to connect to link repository"};
// Three near-identical texts follow for listing links: the current ones, links in general and the
// staged ones. The middle one says the least, so use a narrower one where it fits the step.
inline constexpr ContextMessage<Area> failed_to_list_current_links{"Failed to list current links"};
inline constexpr ContextMessage<Area> failed_to_list_links{"Failed to list links"};
inline constexpr ContextMessage<Area> failed_to_list_staged_links{"Failed to list staged links"};
// Covers reading links that belong to a merge, apart from the listing messages above, so a failure
// there is not mistaken for one in the current or staged links.
inline constexpr ContextMessage<Area> failed_to_read_the_links_of_the_merge{"Failed to read the links of the merge"};
}  // namespace revision_link

// vossel-revision/src/merge_carry
namespace revision_merge_carry {
// The underscore in `merge_carry` comes from the module path itself and does not stand for a
// slash, so a path cannot be recovered from a namespace name alone. Use `path` for that.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/merge_carry";
  static constexpr std::string_view target_names = "MergeCarryError";
  using targets = TargetSets<MergeCarryError>;
};
// A hyphen becomes an underscore in the identifier, as in `dirty-tracking` to `dirty_tracking`.
// Clearing comes before storing merely because of the alphabetical order.
inline constexpr ContextMessage<Area> failed_to_clear_merge_dirty_tracking_key{
    "Failed to clear merge dirty-tracking key"};
inline constexpr ContextMessage<Area> failed_to_store_merge_dirty_tracking_key{
    "Failed to store merge dirty-tracking key"};
// The blob and the key that goes with it have separate messages, so the text shows which of the
// two writes failed.
inline constexpr ContextMessage<Area> failed_to_write_merge_dirty_tracking_blob{
    "Failed to write merge dirty-tracking blob"};
}  // namespace revision_merge_carry

// vossel-revision/src/notification
namespace revision_notification {
// An area with a single message still has its own tag, since the tag is what ties the text to
// `NotificationClientError`.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/notification";
  static constexpr std::string_view target_names = "NotificationClientError";
  using targets = TargetSets<NotificationClientError>;
};
inline constexpr ContextMessage<Area> connecting_to_remote_for_notifications{"connecting to remote for notifications"};
}  // namespace revision_notification

// vossel-revision/src/repository
namespace revision_repository {
// `SharedError` is listed second, after the area's own error. The clone, sync and shared store
// areas follow the same pattern.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/repository";
  static constexpr std::string_view target_names = "RepositoryError, SharedError";
  using targets = TargetSets<RepositoryError, SharedError>;
};
// States an outcome instead of a step, unlike `Failed to create branch` below. It fits the case
// where the branch is absent, not where reading it fails.
inline constexpr ContextMessage<Area> branch_not_found{"Branch not found"};
// Names the claim on the store that precedes its migration, not the migration itself, so a failure
// here means the store could not be claimed.
inline constexpr ContextMessage<Area> claiming_the_mutable_store_for_its_migration{
    "claiming the mutable store for its migration"};
// Accessing, creating a shared store and creating a local store have separate texts; pick by which
// store and which action the step involves.
inline constexpr ContextMessage<Area> failed_to_access_shared_store{"Failed to access shared store"};
inline constexpr ContextMessage<Area> failed_to_check_staged_nodes{"Failed to check staged nodes"};
inline constexpr ContextMessage<Area> failed_to_create_branch{"Failed to create branch"};
inline constexpr ContextMessage<Area> failed_to_create_local_store{"Failed to create local store"};
inline constexpr ContextMessage<Area> failed_to_create_mount_for_instance{"Failed to create mount for instance"};
// The directory path as text.
inline constexpr ContextTemplate<Area, 1> failed_to_create_repository_unable_to_create_directory{
    "Failed to create repository, unable to create directory {}"};
inline constexpr ContextMessage<Area> failed_to_create_shared_store{"Failed to create shared store"};
// The dump area repeats this identifier and text but lists `RepositoryError` alone. A step in this
// area may also convert into `SharedError`, so the two are not interchangeable.
inline constexpr ContextMessage<Area> failed_to_deserialize_repository_state{"Failed to deserialize repository state"};
inline constexpr ContextMessage<Area> failed_to_deserialize_staged_state{"Failed to deserialize staged state"};
// Finding the provider for a new mount is kept apart from creating the mount and from finding an
// existing mount, which have their own messages in this area.
inline constexpr ContextMessage<Area> failed_to_get_filesystem_provider_for_fresh_mount{
    "Failed to get filesystem provider for fresh mount"};
inline constexpr ContextMessage<Area> failed_to_load_branch_metadata{"Failed to load branch metadata"};
// The remote counterpart of loading branch metadata. The word `remote` in the text is what
// separates a failed remote lookup from a local one.
inline constexpr ContextMessage<Area> failed_to_load_remote_branch_latest_revision{
    "Failed to load remote branch latest revision"};
inline constexpr ContextMessage<Area> failed_to_load_repository_filter{"Failed to load repository filter"};
// The name of the ignore file being read: `.vosselignore` or `.kvtignore` (both are tried in this order).
inline constexpr ContextTemplate<Area, 1> failed_to_read_the_virtual_clones{"Failed to read the virtual clone's {}"};
// The ignore files a virtual clone reads, in this order; a failure on each is
// annotated with `failed_to_read_the_virtual_clones(name)`.
inline constexpr std::array<std::string_view, 2> virtual_clone_ignore_files{".vosselignore", ".kvtignore"};
// The text does not say which file was being saved. Where that matters, the detail has to come
// from the underlying error.
inline constexpr ContextMessage<Area> failed_to_save_config_file{"Failed to save config file"};
inline constexpr ContextMessage<Area> failed_to_serialize_repository_anchor{"Failed to serialize repository anchor"};
inline constexpr ContextMessage<Area> failed_to_store_repository_metadata{"Failed to store repository metadata"};
// Says `new latest revision`, so it belongs to the step that moves a branch forward, not to
// creating the branch.
inline constexpr ContextMessage<Area> failed_to_store_the_new_latest_revision_for_branch{
    "Failed to store the new latest revision for branch"};
inline constexpr ContextMessage<Area> failed_to_switch_branch_in_layer{"Failed to switch branch in layer"};
inline constexpr ContextMessage<Area> failed_to_synchronize_state_during_branch_switch{
    "Failed to synchronize state during branch switch"};
// The directory path as text.
inline constexpr ContextTemplate<Area, 1> failed_to_write_local_repository_state_in_created_tracking_directory{
    "Failed to write local repository state in created tracking directory {}"};
// The two lock messages differ in one word, `immutable` or `mutable`, and have the same type, so a
// mix-up compiles and shows the wrong store.
inline constexpr ContextMessage<Area> holding_the_immutable_store_lock{"holding the immutable store lock"};
inline constexpr ContextMessage<Area> holding_the_mutable_store_lock{"holding the mutable store lock"};
// A shorter text than `Invalid branch specifier` in the revision area, which is also of another
// template. Keep the two apart when searching for either.
inline constexpr ContextMessage<Area> invalid_branch{"Invalid branch"};
inline constexpr ContextMessage<Area> invalid_revision{"Invalid revision"};
inline constexpr ContextMessage<Area> registering_the_new_instance{"registering the new instance"};
// Also present in the clone area, where it leads to `CloneError` instead of `RepositoryError`.
// Having both namespaces open through using-directives makes the bare name ambiguous.
inline constexpr ContextMessage<Area> repository_not_found{"Repository not found"};
inline constexpr ContextMessage<Area> unable_to_find_mount_for_repository{"Unable to find mount for repository"};
}  // namespace revision_repository

// vossel-revision/src/repository/clone
namespace revision_repository_clone {
// The path lies under the repository module, but the tag neither derives from nor refers to that
// module's `Area`. A target added there does not reach this one.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/repository/clone";
  static constexpr std::string_view target_names = "CloneError, SharedError";
  using targets = TargetSets<CloneError, SharedError>;
};
inline constexpr ContextMessage<Area> error_validating_repository_config{"Error validating repository config"};
// The remote as text.
inline constexpr ContextTemplate<Area, 1> failed_to_connect_to_remote{"Failed to connect to remote {}"};
// Arguments: source path; destination path.
inline constexpr ContextTemplate<Area, 2> failed_to_copy_file_from_to{"Failed to copy file from {} to {}"};
// Concerns writing the new repository locally, while the next message concerns state that comes
// from the remote.
inline constexpr ContextMessage<Area> failed_to_initialize_repository_on_disk{
    "Failed to initialize repository on disk"};
inline constexpr ContextMessage<Area> failed_to_load_repository_state_from_remote{
    "Failed to load repository state from remote"};
inline constexpr ContextMessage<Area> failed_to_load_revision_state{"Failed to load revision state"};
// The view name as text, invalid bytes replaced.
inline constexpr ContextTemplate<Area, 1> failed_to_load_view{"Failed to load view {}"};
// Resolving can fail for reasons other than absence, so this stands beside `Repository not found`
// below as a separate text.
inline constexpr ContextMessage<Area> failed_to_resolve_repository{"Failed to resolve repository"};
inline constexpr ContextMessage<Area> invalid_repository_url{"Invalid repository URL"};
// The repository path being replaced.
inline constexpr ContextTemplate<Area, 1> removing_previous_repository_in_path{
    "removing previous repository in path {}"};
inline constexpr ContextMessage<Area> repository_not_found{"Repository not found"};
}  // namespace revision_repository_clone

// vossel-revision/src/repository/dump
namespace revision_repository_dump {
// Lists `RepositoryError` without `SharedError`, so it is a narrower target list than that of the
// parent module.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/repository/dump";
  static constexpr std::string_view target_names = "RepositoryError";
  using targets = TargetSets<RepositoryError>;
};
inline constexpr ContextMessage<Area> failed_to_deserialize_repository_state{"Failed to deserialize repository state"};
}  // namespace revision_repository_dump

// vossel-revision/src/repository/status
namespace revision_repository_status {
// The texts of this area all begin in lower case and name an action, such as `deserializing local
// state`, without a leading `Failed to`.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/repository/status";
  static constexpr std::string_view target_names = "StatusError";
  using targets = TargetSets<StatusError>;
};
// Paired with the message for storing the pin at the end of this area, so the text shows whether
// setting or removing it went wrong.
inline constexpr ContextMessage<Area> clearing_layer_staged_revision_pin{"clearing layer staged revision pin"};
// Close to the dropping message below, but that one is tied to a status reset. Use this one for
// deleting the anchor in general.
inline constexpr ContextMessage<Area> deleting_staged_revision_anchor{"deleting staged revision anchor"};
inline constexpr ContextMessage<Area> deserializing_branch_state{"deserializing branch state"};
// Of the four deserializing texts here, this one concerns a linked state; the others are for the
// branch, local and parent states.
inline constexpr ContextMessage<Area> deserializing_linked_state_to_settle{"deserializing linked state to settle"};
inline constexpr ContextMessage<Area> deserializing_local_state{"deserializing local state"};
inline constexpr ContextMessage<Area> deserializing_parent_state{"deserializing parent state"};
inline constexpr ContextMessage<Area> dropping_staged_anchor_for_status_reset{
    "dropping staged anchor for status reset"};
// Serializing has three texts: the layer's staged state, the staged anchor and the staged state.
// The word `layer` is the whole difference between the first and the last.
inline constexpr ContextMessage<Area> serializing_layer_staged_revision_state{
    "serializing layer staged revision state"};
inline constexpr ContextMessage<Area> serializing_staged_revision_anchor{"serializing staged revision anchor"};
inline constexpr ContextMessage<Area> serializing_staged_revision_state{"serializing staged revision state"};
inline constexpr ContextMessage<Area> storing_layer_staged_revision_pin{"storing layer staged revision pin"};
}  // namespace revision_repository_status

// vossel-revision/src/revision
namespace revision_revision {
// `revision` appears twice in the namespace name because the module inside `vossel-revision` is
// itself called `revision`. The state area has the same target, `StateError`, under another tag.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/revision";
  static constexpr std::string_view target_names = "StateError";
  using targets = TargetSets<StateError>;
};
inline constexpr ContextMessage<Area> failed_deserializing_anchor{"Failed deserializing anchor"};
// The one message here that uses `SpecifierMessage`. It is a different template from
// `ContextMessage`, so replacing one with the other changes the type that the using code sees,
// even if the text stays the same.
inline constexpr SpecifierMessage<Area> invalid_branch_specifier{"Invalid branch specifier"};
inline constexpr ContextMessage<Area> loading_branch_metadata{"loading branch metadata"};
}  // namespace revision_revision

// vossel-revision/src/revision/cherry_pick
namespace revision_revision_cherry_pick {
// `StageError` serves this area as well as the revert and stage areas. The error type alone
// therefore does not tell which of them a failure came from; `path` does.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/revision/cherry_pick";
  static constexpr std::string_view target_names = "StageError";
  using targets = TargetSets<StageError>;
};
// The same text stands in three areas with the same target. For example, here its tag's path ends
// in `revision/cherry_pick`, while the twin in the revert area ends in `revision/revert`.
inline constexpr ContextMessage<Area> failed_to_deserialize_revision_state{"Failed to deserialize revision state"};
}  // namespace revision_revision_cherry_pick

// vossel-revision/src/revision/diff
namespace revision_revision_diff {
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/revision/diff";
  static constexpr std::string_view target_names = "RevisionDiffError";
  using targets = TargetSets<RevisionDiffError>;
};
// Source and target have separate messages of one type. Swapping them at a call compiles without
// complaint and blames the wrong side of the diff.
inline constexpr ContextMessage<Area> deserializing_source_state{"deserializing source state"};
inline constexpr ContextMessage<Area> deserializing_target_state{"deserializing target state"};
}  // namespace revision_revision_diff

// vossel-revision/src/revision/history
namespace revision_revision_history {
// Has its own error set, `RevisionHistoryError`, so a history step does not convert into the
// `StateError` of the enclosing revision module.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/revision/history";
  static constexpr std::string_view target_names = "RevisionHistoryError";
  using targets = TargetSets<RevisionHistoryError>;
};
inline constexpr ContextMessage<Area> loading_branch_name{"loading branch name"};
}  // namespace revision_revision_history

// vossel-revision/src/revision/info
namespace revision_revision_info {
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/revision/info";
  static constexpr std::string_view target_names = "RevisionInfoError";
  using targets = TargetSets<RevisionInfoError>;
};
// Reading a node's block and working out its path are separate steps with separate texts; a
// failure on one does not imply the other was reached.
inline constexpr ContextMessage<Area> accessing_node_block{"accessing node block"};
inline constexpr ContextMessage<Area> accessing_node_path{"accessing node path"};
inline constexpr ContextMessage<Area> deserializing_metadata_block{"deserializing metadata block"};
// The general counterpart of the metadata block message above: it concerns the state as a whole.
inline constexpr ContextMessage<Area> deserializing_state{"deserializing state"};
}  // namespace revision_revision_info

// vossel-revision/src/revision/revert
namespace revision_revision_revert {
// Equal in targets to the cherry-pick tag but still a distinct type, so code specialised on one
// does not match the other.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/revision/revert";
  static constexpr std::string_view target_names = "StageError";
  using targets = TargetSets<StageError>;
};
inline constexpr ContextMessage<Area> failed_to_deserialize_revision_state{"Failed to deserialize revision state"};
}  // namespace revision_revision_revert

// vossel-revision/src/revision/sync
namespace revision_revision_sync {
// Steps here convert into `RealizeError` or `SharedError`; there is no error set named after the
// module itself.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/revision/sync";
  static constexpr std::string_view target_names = "RealizeError, SharedError";
  using targets = TargetSets<RealizeError, SharedError>;
};
// The repository area has the same text, but there it leads to `RepositoryError`. Use the one from
// the area the step belongs to.
inline constexpr ContextMessage<Area> failed_to_check_staged_nodes{"Failed to check staged nodes"};
inline constexpr ContextMessage<Area> failed_to_deserialize_current_revision_anchor{
    "Failed to deserialize current revision anchor"};
// Three messages cover staged or plain state: this one for a layer, the next for the staged state,
// and a template that also shows the state hash.
inline constexpr ContextMessage<Area> failed_to_deserialize_layer_staged_state{
    "Failed to deserialize layer staged state"};
inline constexpr ContextMessage<Area> failed_to_deserialize_staged_state{"Failed to deserialize staged state"};
// The 32-byte state hash as lowercase hexadecimal text.
inline constexpr ContextTemplate<Area, 1> failed_to_deserialize_state{"Failed to deserialize state {}"};
// Does not name the layer, because the text has no placeholder. Adding one would mean changing it
// to `ContextTemplate<Area, 1>` and passing the argument wherever it is used.
inline constexpr ContextMessage<Area> failed_to_find_a_matching_revision_for_a_layer{
    "Failed to find a matching revision for a layer"};
inline constexpr ContextMessage<Area> failed_to_find_revision{"Failed to find revision"};
inline constexpr ContextMessage<Area> failed_to_load_repository_metadata{"Failed to load repository metadata"};
// The view-filter text as text, invalid bytes replaced.
inline constexpr ContextTemplate<Area, 1> failed_to_parse_view_filter{"Failed to parse view filter {}"};
// The view-filter file path.
inline constexpr ContextTemplate<Area, 1> failed_to_read_view_filter{"Failed to read view filter {}"};
inline constexpr ContextMessage<Area> failed_to_serialize_current_revision_anchor{
    "Failed to serialize current revision anchor"};
// Concerns recording the result on the branch, which is separate from serializing the current
// anchor above. The text tells which of the two records was not written.
inline constexpr ContextMessage<Area> failed_to_store_revision_as_current_branch_latest{
    "Failed to store revision as current branch latest"};
// The identifier carries the same spelling as the text, so a search for `synchronize` misses both.
// Changing the text changes what is shown.
inline constexpr ContextMessage<Area> failed_to_synchornize_a_layer{"Failed to synchornize a layer"};
// The view-filter file path.
inline constexpr ContextTemplate<Area, 1> failed_to_write_view_filter{"Failed to write view filter {}"};
inline constexpr ContextMessage<Area> invalid_layer_path_configuration{"Invalid layer path configuration"};
// For the merge of local changes with the remote revision, whereas the next message is for finding
// how the two branches relate.
inline constexpr ContextMessage<Area> synchronizing_with_local_changes_failed_to_merge_with_remote_revision{
    "Synchronizing with local changes failed to merge with remote revision"};
inline constexpr ContextMessage<Area> unable_to_resolve_history_between_local_and_remote_branch{
    "Unable to resolve history between local and remote branch"};
}  // namespace revision_revision_sync

// vossel-revision/src/shared_store
namespace revision_shared_store {
// Texts in this area begin partly with capitals and partly in lower case; both kinds are shown
// unchanged, so do not even them out.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/shared_store";
  static constexpr std::string_view target_names = "SharedStoreError, SharedError";
  using targets = TargetSets<SharedStoreError, SharedError>;
};
inline constexpr ContextMessage<Area> adding_shared_store_to_registry{"Adding shared store to registry"};
// The two stores are created under separate messages, so the text tells which one is affected.
inline constexpr ContextMessage<Area> creating_immutable_store{"creating immutable store"};
inline constexpr ContextMessage<Area> creating_mutable_store{"creating mutable store"};
// The shared-store directory path.
inline constexpr ContextTemplate<Area, 1> creating_shared_store_directory{"creating shared store directory {}"};
inline constexpr ContextMessage<Area> getting_shared_store_path{"getting shared store path"};
// The configuration utility area has the same identifier, but its text starts with a capital:
// `Loading global config`. Equal identifiers do not promise equal texts.
inline constexpr ContextMessage<Area> loading_global_config{"loading global config"};
// Differs from the plain configuration message below by the word `legacy`, which tells a failed
// read of the old configuration from a failed read of the current one.
inline constexpr ContextMessage<Area> loading_legacy_shared_store_config{"Loading legacy shared store config"};
// Names loading the registry with the aim of writing it. Saving it afterwards has its own message,
// so a failure shows whether the read or the write went wrong.
inline constexpr ContextMessage<Area> loading_registry_to_write{"Loading registry to write"};
inline constexpr ContextMessage<Area> loading_shared_store_config{"Loading shared store config"};
inline constexpr ContextMessage<Area> migrating_global_config{"migrating global config"};
// Arguments: the legacy shared-store path; the new path.
inline constexpr ContextTemplate<Area, 2> migrating_legacy_shared_store_to{"migrating legacy shared store {} to {}"};
inline constexpr ContextMessage<Area> resolving_shared_store_path{"resolving shared store path"};
inline constexpr ContextMessage<Area> saving_global_config{"saving global config"};
inline constexpr ContextMessage<Area> saving_shared_store_config{"saving shared store config"};
inline constexpr ContextMessage<Area> saving_shared_store_registry{"Saving shared store registry"};
inline constexpr ContextMessage<Area> setting_default_shared_store_path{"setting default shared store path"};
}  // namespace revision_shared_store

// vossel-revision/src/stage
namespace revision_stage {
// Shares `StageError` with the cherry-pick and revert areas, but holds more messages, which tell
// the serializing and storing steps apart.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/stage";
  static constexpr std::string_view target_names = "StageError";
  using targets = TargetSets<StageError>;
};
inline constexpr ContextMessage<Area> failed_to_deserialize_revision_state{"Failed to deserialize revision state"};
inline constexpr ContextMessage<Area> failed_to_find_subnode{"Failed to find subnode"};
inline constexpr ContextMessage<Area> failed_to_serialize_link_state{"Failed to serialize link state"};
// For the parent's staged state, not for its anchor: storing that anchor has its own message at
// the end of this area.
inline constexpr ContextMessage<Area> failed_to_serialize_parent_staged_state{
    "Failed to serialize parent staged state"};
// Repeated in the state area, where it converts into `StateError` instead of `StageError`.
inline constexpr ContextMessage<Area> failed_to_serialize_staged_anchor{"Failed to serialize staged anchor"};
inline constexpr ContextMessage<Area> failed_to_serialize_staged_revision_state{
    "Failed to serialize staged revision state"};
inline constexpr ContextMessage<Area> failed_to_store_parent_staged_anchor{"Failed to store parent staged anchor"};
}  // namespace revision_stage

// vossel-revision/src/state
namespace revision_state {
// Uses `StateError`, as the revision area does. The two tags differ in `path`, which keeps their
// failures distinguishable.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/state";
  static constexpr std::string_view target_names = "StateError";
  using targets = TargetSets<StateError>;
};
// Names both the action and the operation around it, so a failed rebase of staged changes can be
// told from other failures with dirty paths.
inline constexpr ContextMessage<Area> failed_to_apply_dirty_paths_during_staged_rebase{
    "Failed to apply dirty paths during staged rebase"};
// Worded `Failed to deserialize`, whereas the revision area says `Failed deserializing anchor`.
// The identifiers differ in the same way.
inline constexpr ContextMessage<Area> failed_to_deserialize_anchor{"Failed to deserialize anchor"};
inline constexpr ContextMessage<Area> failed_to_list_layers{"Failed to list layers"};
inline constexpr ContextMessage<Area> failed_to_serialize_staged_anchor{"Failed to serialize staged anchor"};
}  // namespace revision_state

// vossel-revision/src/store/mutable
namespace revision_store_mutable {
// `mutable` is a C++ keyword and could not be a namespace name by itself; joined into
// `revision_store_mutable` it is an ordinary identifier.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/store/mutable";
  static constexpr std::string_view target_names = "SharedError";
  using targets = TargetSets<SharedError>;
};
// Says nothing of what was being serialized, so the area's `path` is the main clue to its origin.
// It should not be reused from other areas.
inline constexpr ContextMessage<Area> serialize_failed{"serialize failed"};
}  // namespace revision_store_mutable

// vossel-revision/src/util/config
namespace revision_util_config {
// `SharedError` is the sole target, as in the login, mutable store and path areas.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/util/config";
  static constexpr std::string_view target_names = "SharedError";
  using targets = TargetSets<SharedError>;
};
inline constexpr ContextMessage<Area> loading_global_config{"Loading global config"};
// Identical in identifier and text to the message in the shared store area. The tag separates
// them, and that area also lists `SharedStoreError`.
inline constexpr ContextMessage<Area> saving_global_config{"saving global config"};
}  // namespace revision_util_config

// vossel-revision/src/util/path
namespace revision_util_path {
// Kept apart from the configuration utilities although both lead to `SharedError`, so that `path`
// still points at the right module.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/util/path";
  static constexpr std::string_view target_names = "SharedError";
  using targets = TargetSets<SharedError>;
};
// A process may fail to get its working directory, for example when the directory has been
// removed, so this step needs a context of its own.
inline constexpr ContextMessage<Area> getting_the_current_working_directory{"getting the current working directory"};
}  // namespace revision_util_path
}  // namespace vossel::error_set::context
