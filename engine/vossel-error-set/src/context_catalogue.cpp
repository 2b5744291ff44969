/*
 * Lists the context messages of the engine as one constant table, grouped by the source area they
 * belong to. Each area namespace gets a short alias, and a small helper joins the area's path and
 * target names with a message's text, shape and argument count. The single accessor exposes the
 * table as a read-only span. Rows are written by hand, so a message added to an area appears in
 * the catalogue only once a row is added here, under the comment for its area and in declaration
 * order. Renaming a message breaks the build until its row follows.
 */
#include "vossel/error_set/context_catalogue.hpp"

#include <array>

#include "vossel/error_set/context_messages.hpp"

namespace vossel::error_set {
namespace {

namespace a01 = context::credential_token_store;
namespace a02 = context::notification_client;
namespace a03 = context::revision_auth_login;
namespace a04 = context::revision_branch;
namespace a05 = context::revision_branch_create;
namespace a06 = context::revision_branch_info;
namespace a07 = context::revision_branch_merge;
namespace a08 = context::revision_branch_push;
namespace a09 = context::revision_branch_reset;
namespace a10 = context::revision_commit;
namespace a11 = context::revision_dependency_add;
namespace a12 = context::revision_dependency_resolve;
namespace a13 = context::revision_file_dirty;
namespace a14 = context::revision_file_history;
namespace a15 = context::revision_file_info;
namespace a16 = context::revision_file_reset;
namespace a17 = context::revision_file_stage;
namespace a18 = context::revision_file_unstage;
namespace a19 = context::revision_file_write;
namespace a20 = context::revision_find;
namespace a21 = context::revision_fs_filesystem_provider;
namespace a22 = context::revision_fs_realize;
namespace a23 = context::revision_fs_swfs_mount_manager;
namespace a24 = context::revision_fs_swfs_mount_resources;
namespace a25 = context::revision_history;
namespace a26 = context::revision_instance;
namespace a27 = context::revision_layer;
namespace a28 = context::revision_link;
namespace a29 = context::revision_merge_carry;
namespace a30 = context::revision_notification;
namespace a31 = context::revision_repository;
namespace a32 = context::revision_repository_clone;
namespace a33 = context::revision_repository_dump;
namespace a34 = context::revision_repository_status;
namespace a35 = context::revision_revision;
namespace a36 = context::revision_revision_cherry_pick;
namespace a37 = context::revision_revision_diff;
namespace a38 = context::revision_revision_history;
namespace a39 = context::revision_revision_info;
namespace a40 = context::revision_revision_revert;
namespace a41 = context::revision_revision_sync;
namespace a42 = context::revision_shared_store;
namespace a43 = context::revision_stage;
namespace a44 = context::revision_state;
namespace a45 = context::revision_store_mutable;
namespace a46 = context::revision_util_config;
namespace a47 = context::revision_util_path;
namespace a48 = context::storage_defragment;
namespace a49 = context::storage_local_immutable_store;
namespace a50 = context::storage_local_immutable_store_info;
namespace a51 = context::storage_local_mutable_store;
namespace a52 = context::storage_packstore;
namespace a53 = context::storage_read;
namespace a54 = context::storage_write;
namespace a55 = context::transport_auth_exchange;
namespace a56 = context::transport_connection;
namespace a57 = context::transport_grpc;
namespace a58 = context::transport_session;
namespace a59 = context::vossel_branch;
namespace a60 = context::vossel_remote_network_socket;
namespace a61 = context::vossel_repository;
namespace a62 = context::vossel_revision;

// Builds one row at compile time. `Area` must be spelled out at each use, as it can't be deduced
// from the text, and it has to match the namespace the message is taken from: the same message
// name occurs in several areas, such as acquiring_remote in a07, a08 and a59, so the path is what
// tells such rows apart. `arity` is 0 for rows that pass `.text` and 1 or 2 for those that pass
// `.pattern`; failed_to_copy_file_from_to, for instance, is entered with 2. Nothing here compares
// the number with the pattern, so change both together.
template <class Area>
constexpr ContextCatalogueRow row(std::string_view text, ContextShape shape, std::size_t arity) {
  // The values are matched to the row's fields by position, so this order must follow the
  // declaration of ContextCatalogueRow. Path and target names come from the area and are therefore
  // the same for all rows of one area, while text, shape and arity vary by message.
  return ContextCatalogueRow{Area::path, text, shape, arity, Area::target_names};
}

// Every message of every area, in the order the areas and messages are declared.
// A plain array: deducing std::array over this many rows folds past
// clang's nesting limit.
constexpr ContextCatalogueRow kRows[]{
    // vossel-credential/src/token_store
    row<a01::Area>(a01::token_store_entry_vanished_while_the_store_was_locked.text, ContextShape::Source, 0),
    // vossel-notification/src/client
    row<a02::Area>(a02::subscribing_to_the_notification_stream.text, ContextShape::Plain, 0),
    // vossel-revision/src/auth/login
    row<a03::Area>(a03::decoding_token.text, ContextShape::Plain, 0),
    // vossel-revision/src/branch
    row<a04::Area>(a04::branch_missing_on_remote.text, ContextShape::Replacing, 0),
    row<a04::Area>(a04::failed_setting_revision_metadata.text, ContextShape::Plain, 0),
    row<a04::Area>(a04::failed_to_connect_to_link_repository.pattern, ContextShape::Plain, 1),
    row<a04::Area>(a04::failed_to_connect_to_remote.text, ContextShape::Plain, 0),
    row<a04::Area>(a04::failed_to_delete_branch_on_remote.text, ContextShape::Plain, 0),
    row<a04::Area>(a04::failed_to_deserialize_current_revision_anchor.text, ContextShape::Plain, 0),
    row<a04::Area>(a04::failed_to_list_branch_metadata_from_store.text, ContextShape::Plain, 0),
    row<a04::Area>(a04::failed_to_list_branches_from_store.text, ContextShape::Plain, 0),
    row<a04::Area>(a04::failed_to_serialize_revision_state.text, ContextShape::Plain, 0),
    row<a04::Area>(a04::failed_to_serialize_staged_state.text, ContextShape::Plain, 0),
    row<a04::Area>(a04::failed_to_weave_history.text, ContextShape::Plain, 0),
    row<a04::Area>(a04::listing_links.text, ContextShape::Plain, 0),
    row<a04::Area>(a04::listing_staged_links.text, ContextShape::Plain, 0),
    row<a04::Area>(a04::loading_branch_metadata_locally.text, ContextShape::Plain, 0),
    row<a04::Area>(a04::reading_the_metadata_of_the_branch_to_archive.text, ContextShape::Replacing, 0),
    row<a04::Area>(a04::remote_unavailable_for_branch_lookup.text, ContextShape::Replacing, 0),
    // vossel-revision/src/branch/create
    row<a05::Area>(a05::creating_branch.text, ContextShape::Plain, 0),
    row<a05::Area>(a05::creating_branch_in_layer.text, ContextShape::Plain, 0),
    row<a05::Area>(a05::loading_current_anchor.text, ContextShape::Plain, 0),
    row<a05::Area>(a05::loading_layer_parent_branch_metadata.text, ContextShape::Plain, 0),
    row<a05::Area>(a05::loading_parent_branch_metadata.text, ContextShape::Plain, 0),
    row<a05::Area>(a05::releasing_the_name_for_force_recreate.text, ContextShape::Plain, 0),
    row<a05::Area>(a05::retrying_branch_creation_after_delete.text, ContextShape::Plain, 0),
    row<a05::Area>(a05::storing_current_anchor.text, ContextShape::Plain, 0),
    row<a05::Area>(a05::storing_current_anchor_branch.text, ContextShape::Plain, 0),
    row<a05::Area>(a05::storing_staged_anchor.text, ContextShape::Plain, 0),
    // vossel-revision/src/branch/info
    row<a06::Area>(a06::failed_to_load_branch_metadata.text, ContextShape::Plain, 0),
    // vossel-revision/src/branch/merge
    row<a07::Area>(a07::acquiring_remote.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::auto_committing_merge.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::carrying_link_pins_from_the_merged_branch.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::checking_link_pins_against_the_working_copy.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::checking_staged_nodes.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::checking_the_link_mount.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::checking_for_conflict_markers.pattern, ContextShape::Plain, 1),
    row<a07::Area>(a07::collecting_the_conflicted_paths_below_a_directory.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::collecting_the_links_conflicted_paths.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::collecting_the_resumed_links_conflicted_paths.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::comparing_link_pins.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::comparing_link_pins_with_the_merged_branch.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::creating_branches_for_merged_links.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_base_link_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_checkpoint_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_conflict_link_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_current_and_staged_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_current_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_diff_base_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_diff_endpoint_states.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_diff_source_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_diff_target_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_eligible_link_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_link_merge_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_link_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_local_latest_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_merge_revision_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_metadata.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_remote_latest_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_resumed_link_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_source_revision_metadata.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_staged_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::deserializing_target_state_for_staging.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::failed_to_deserialize_revision_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::link_not_found.pattern, ContextShape::Plain, 1),
    row<a07::Area>(a07::listing_links.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::listing_staged_links.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::listing_the_links_of_the_merge.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::loading_current_anchor.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::loading_remote_branch_latest.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::locating_divergent_source_revision.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::merging_link.pattern, ContextShape::Plain, 1),
    row<a07::Area>(a07::resolving_link_mount_path.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::resolving_link_node_path.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::resolving_staged_link_node_path.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::resolving_the_path_a_conflicted_link_exposes.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::resolving_the_path_the_link_exposes.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::running_diff3_for_merge.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::serializing_checkpoint_link_merge_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::serializing_checkpoint_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::serializing_conflict_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::serializing_inherited_revision_metadata.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::serializing_link_merge_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::serializing_link_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::serializing_metadata.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::serializing_staged_state.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::setting_cherry_picked_from_metadata.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::setting_merged_by_metadata.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::setting_metadata_branch.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::setting_reverted_from_metadata.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::staging_conflict_link_pin_for.pattern, ContextShape::Plain, 1),
    row<a07::Area>(a07::staging_link_pin_for.pattern, ContextShape::Plain, 1),
    row<a07::Area>(a07::staging_the_deletion_of_the_directories_a_deletion_empties.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::storing_checkpoint_anchor.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::storing_conflict_anchor.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::storing_merge_dirty_tracking_carry.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::storing_staged_anchor.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::updating_link_pin.text, ContextShape::Plain, 0),
    row<a07::Area>(a07::validating_link_message_paths.text, ContextShape::Plain, 0),
    // vossel-revision/src/branch/push
    row<a08::Area>(a08::acquiring_remote.text, ContextShape::Plain, 0),
    row<a08::Area>(a08::collecting_the_line_of_a_linked_revision.text, ContextShape::Plain, 0),
    row<a08::Area>(a08::deserializing_branch_point_state.text, ContextShape::Plain, 0),
    row<a08::Area>(a08::deserializing_current_latest_state.text, ContextShape::Plain, 0),
    row<a08::Area>(a08::deserializing_current_state.text, ContextShape::Plain, 0),
    row<a08::Area>(a08::deserializing_current_state_for_links.text, ContextShape::Plain, 0),
    row<a08::Area>(a08::deserializing_divergent_revision_state.text, ContextShape::Plain, 0),
    row<a08::Area>(a08::deserializing_linked_revision_state.text, ContextShape::Plain, 0),
    row<a08::Area>(a08::deserializing_merged_line_state.text, ContextShape::Plain, 0),
    row<a08::Area>(a08::deserializing_parent_state.text, ContextShape::Plain, 0),
    row<a08::Area>(a08::deserializing_revision_state.text, ContextShape::Plain, 0),
    row<a08::Area>(a08::placing_a_linked_revision_against_its_branch.text, ContextShape::Plain, 0),
    row<a08::Area>(a08::reconciling_branch_history.text, ContextShape::Plain, 0),
    row<a08::Area>(a08::reconciling_divergent_history.text, ContextShape::Plain, 0),
    row<a08::Area>(a08::setting_new_latest_revision_for_branch.text, ContextShape::Plain, 0),
    // vossel-revision/src/branch/reset
    row<a09::Area>(a09::checking_staged_nodes.text, ContextShape::Plain, 0),
    row<a09::Area>(a09::deserializing_revision_state.text, ContextShape::Plain, 0),
    row<a09::Area>(a09::deserializing_staged_state.text, ContextShape::Plain, 0),
    row<a09::Area>(a09::loading_branch_metadata.text, ContextShape::Plain, 0),
    row<a09::Area>(a09::loading_current_anchor.text, ContextShape::Plain, 0),
    row<a09::Area>(a09::resolving_branch.text, ContextShape::Replacing, 0),
    row<a09::Area>(a09::resolving_revision.text, ContextShape::Plain, 0),
    row<a09::Area>(a09::storing_current_anchor.text, ContextShape::Plain, 0),
    row<a09::Area>(a09::storing_new_latest_revision_for_branch.text, ContextShape::Plain, 0),
    row<a09::Area>(a09::syncing_to_given_revision.text, ContextShape::Plain, 0),
    // vossel-revision/src/commit
    row<a10::Area>(a10::failed_reading_merge_dirty_tracking_carry.text, ContextShape::Plain, 0),
    row<a10::Area>(a10::failed_to_apply_merge_dirty_tracking_carry.text, ContextShape::Plain, 0),
    row<a10::Area>(a10::failed_to_clear_layer_staged_state.text, ContextShape::Plain, 0),
    row<a10::Area>(a10::failed_to_deserialize_current_anchor.text, ContextShape::Plain, 0),
    row<a10::Area>(a10::failed_to_deserialize_current_revision_anchor.text, ContextShape::Plain, 0),
    row<a10::Area>(a10::failed_to_deserialize_layer_states.text, ContextShape::Plain, 0),
    row<a10::Area>(a10::failed_to_serialize_current_revision_anchor.text, ContextShape::Plain, 0),
    row<a10::Area>(a10::failed_to_serialize_staged_anchor.text, ContextShape::Plain, 0),
    row<a10::Area>(a10::failed_to_store_layer_configuration.text, ContextShape::Plain, 0),
    row<a10::Area>(a10::failed_to_store_staged_anchor.text, ContextShape::Plain, 0),
    // vossel-revision/src/dependency/add
    row<a11::Area>(a11::finding_the_path.text, ContextShape::Plain, 0),
    row<a11::Area>(a11::path_not_found_in_state.text, ContextShape::Replacing, 0),
    // vossel-revision/src/dependency/resolve
    row<a12::Area>(a12::invalid_path.pattern, ContextShape::Plain, 1),
    // vossel-revision/src/file/dirty
    row<a13::Area>(a13::failed_deserializing_state_node_block.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_add_dirty_directory_node.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_add_dirty_node.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_clear_the_marks_above_a_reverted_add.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_compare_a_file_to_the_current_revision.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_create_parent_directory_for_dirty_add.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_describe_a_path_in_the_working_tree.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_deserialize_layer_state.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_deserialize_linked_staged_state.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_deserialize_linked_state.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_deserialize_revision_state.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_discard_reverted_dirty_add_node.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_get_child_name.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_get_current_node.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_get_staged_node.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_list_layers.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_mark_a_node_dirty_again.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_mark_children_as_dirty_moved.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_mark_created_parent_directory_dirty.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_mark_dirty_add_and_propagate_to_parents.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_mark_dirty_add_directory_and_propagate_to_parents.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_mark_node_as_dirty.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_mark_node_as_dirty_delete.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_mark_node_as_dirty_move.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_move_the_node.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_propagate_dirty_to_source_parent.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_read_a_node_the_staged_tree_may_hold_elsewhere.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_read_a_node_to_mark_dirty_again.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_read_a_node_to_mark_moved.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_read_a_parent_directory_of_a_dirty_add.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_read_link_registry.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_read_the_directory_to_mark_a_node_moved_into.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_read_the_parent_directory_of_a_dirty_add.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_read_the_revision_the_staged_tree_was_built_on.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_rename_a_node_back_to_its_committed_name.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_rename_a_node_to_mark_moved.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_serialize_layer_staged_revision_state.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_serialize_staged_anchor.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_serialize_staged_revision_state.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_store_layer_staged_state.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::failed_to_update_link_pin.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::finding_a_parent_directory_of_a_dirty_add.text, ContextShape::Plain, 0),
    row<a13::Area>(a13::invalid_layer_source_path.pattern, ContextShape::Plain, 1),
    row<a13::Area>(a13::invalid_layer_target_path.pattern, ContextShape::Plain, 1),
    row<a13::Area>(a13::invalid_node_hierarchy_in_dirty_delete_walk.text, ContextShape::Plain, 0),
    // vossel-revision/src/file/history
    row<a14::Area>(a14::deserialize_delta_block_failed.text, ContextShape::Plain, 0),
    row<a14::Area>(a14::failed_to_deserialize_current_revision_anchor.text, ContextShape::Plain, 0),
    row<a14::Area>(a14::failed_to_deserialize_metadata.text, ContextShape::Plain, 0),
    row<a14::Area>(a14::failed_to_deserialize_metadata_block.text, ContextShape::Plain, 0),
    row<a14::Area>(a14::failed_to_deserialize_state.text, ContextShape::Plain, 0),
    row<a14::Area>(a14::failed_to_load_repository_metadata.text, ContextShape::Plain, 0),
    row<a14::Area>(a14::resolving_branch.text, ContextShape::Plain, 0),
    // vossel-revision/src/file/info
    row<a15::Area>(a15::failed_deserializing_revision_state.text, ContextShape::Plain, 0),
    row<a15::Area>(a15::failed_deserializing_the_staged_state.text, ContextShape::Plain, 0),
    // vossel-revision/src/file/reset
    row<a16::Area>(a16::failed_deserializing_state_node_block.text, ContextShape::Plain, 0),
    row<a16::Area>(a16::failed_to_deserialize_revision_state.text, ContextShape::Plain, 0),
    row<a16::Area>(a16::failed_to_list_layers.text, ContextShape::Plain, 0),
    row<a16::Area>(a16::failed_to_reset_staged_link_nodes.text, ContextShape::Plain, 0),
    row<a16::Area>(a16::failed_to_search_the_staged_siblings.text, ContextShape::Plain, 0),
    // vossel-revision/src/file/stage
    row<a17::Area>(a17::failed_to_construct_layer_source_path.text, ContextShape::Plain, 0),
    row<a17::Area>(a17::failed_to_construct_layer_target_path.text, ContextShape::Plain, 0),
    row<a17::Area>(a17::failed_to_deserialize_revision_state.text, ContextShape::Plain, 0),
    row<a17::Area>(a17::failed_to_read_a_moved_directorys_children.text, ContextShape::Plain, 0),
    row<a17::Area>(a17::failed_to_remove_staged_anchor.text, ContextShape::Plain, 0),
    row<a17::Area>(a17::failed_to_serialize_staged_anchor.text, ContextShape::Plain, 0),
    row<a17::Area>(a17::failed_to_serialize_staged_revision_state.text, ContextShape::Plain, 0),
    row<a17::Area>(a17::invalid_path.pattern, ContextShape::Plain, 1),
    row<a17::Area>(a17::looking_up_the_move_source.pattern, ContextShape::Plain, 1),
    row<a17::Area>(a17::looking_up_the_move_target.pattern, ContextShape::Plain, 1),
    // vossel-revision/src/file/unstage
    row<a18::Area>(a18::failed_to_deserialize_current_revision_anchor.text, ContextShape::Plain, 0),
    row<a18::Area>(a18::failed_to_deserialize_revision_state.pattern, ContextShape::Plain, 1),
    row<a18::Area>(a18::failed_to_discard_node.text, ContextShape::Plain, 0),
    row<a18::Area>(a18::failed_to_list_layers.text, ContextShape::Plain, 0),
    row<a18::Area>(a18::failed_to_serialize_staged_anchor.text, ContextShape::Plain, 0),
    row<a18::Area>(a18::failed_to_serialize_staged_revision_state.text, ContextShape::Plain, 0),
    // vossel-revision/src/file/write
    row<a19::Area>(a19::failed_to_check_the_output_destination.text, ContextShape::Plain, 0),
    row<a19::Area>(a19::failed_to_write_file.text, ContextShape::Plain, 0),
    row<a19::Area>(a19::resolving_user_path.text, ContextShape::Plain, 0),
    // vossel-revision/src/find
    row<a20::Area>(a20::deserializing_metadata.text, ContextShape::Plain, 0),
    row<a20::Area>(a20::deserializing_state.text, ContextShape::Plain, 0),
    // vossel-revision/src/fs/filesystem_provider
    row<a21::Area>(a21::failed_to_finish_filesystem_operation.text, ContextShape::Plain, 0),
    row<a21::Area>(a21::failed_to_read_the_file_written_at.pattern, ContextShape::Plain, 1),
    row<a21::Area>(a21::failed_to_set_the_executable_bit_of.pattern, ContextShape::Plain, 1),
    row<a21::Area>(a21::failed_to_start_filesystem_operation.text, ContextShape::Plain, 0),
    row<a21::Area>(a21::failed_to_write_file.pattern, ContextShape::Plain, 1),
    // vossel-revision/src/fs/realize
    row<a22::Area>(a22::failed_to_calculate_delta_changes_between_file_system_and_target_state.text,
                   ContextShape::Plain, 0),
    row<a22::Area>(a22::failed_to_calculate_delta_changes_between_states.text, ContextShape::Plain, 0),
    // vossel-revision/src/fs/swfs/mount_manager
    row<a23::Area>(a23::failed_gathering_premount_resources.text, ContextShape::Plain, 0),
    row<a23::Area>(a23::failed_to_mount.text, ContextShape::Plain, 0),
    row<a23::Area>(a23::unable_to_get_external_directory.text, ContextShape::Plain, 0),
    // vossel-revision/src/fs/swfs/mount_resources
    row<a24::Area>(a24::creating_and_claiming_the_stores_for_the_mount.text, ContextShape::Plain, 0),
    row<a24::Area>(a24::finding_instance_directory.text, ContextShape::Plain, 0),
    // vossel-revision/src/history
    row<a25::Area>(a25::reading_the_state_of_revision.pattern, ContextShape::Plain, 1),
    // vossel-revision/src/instance
    row<a26::Area>(a26::failed_to_serialize_instance_metadata.text, ContextShape::Plain, 0),
    row<a26::Area>(a26::failed_to_set_created_in_metadata.text, ContextShape::Plain, 0),
    row<a26::Area>(a26::failed_to_set_instance_id_in_metadata.text, ContextShape::Plain, 0),
    row<a26::Area>(a26::failed_to_set_path_in_metadata.text, ContextShape::Plain, 0),
    row<a26::Area>(a26::failed_to_store_current_anchor.text, ContextShape::Plain, 0),
    row<a26::Area>(a26::failed_to_store_current_anchor_branch.text, ContextShape::Plain, 0),
    row<a26::Area>(a26::failed_to_store_instance_registration.text, ContextShape::Plain, 0),
    row<a26::Area>(a26::failed_to_store_staged_anchor.text, ContextShape::Plain, 0),
    // vossel-revision/src/layer
    row<a27::Area>(a27::failed_deserializing_state.text, ContextShape::Plain, 0),
    row<a27::Area>(a27::failed_to_calculate_file_system_diff_when_synchronizing.text, ContextShape::Plain, 0),
    row<a27::Area>(a27::failed_to_calculate_state_diff_when_synchronizing.text, ContextShape::Plain, 0),
    row<a27::Area>(a27::failed_to_check_staged_and_dirty_nodes.text, ContextShape::Plain, 0),
    row<a27::Area>(a27::failed_to_deserialize_revision_metadata.text, ContextShape::Plain, 0),
    row<a27::Area>(a27::failed_to_get_the_metadata_value_for_revision_link.text, ContextShape::Plain, 0),
    row<a27::Area>(a27::failed_to_load_configuration.text, ContextShape::Plain, 0),
    row<a27::Area>(a27::failed_to_save_configuration.text, ContextShape::Plain, 0),
    row<a27::Area>(a27::failed_to_serialize_layer_staged_revision_state.text, ContextShape::Plain, 0),
    row<a27::Area>(a27::loading_a_batch_of_the_layers_history.text, ContextShape::Plain, 0),
    row<a27::Area>(a27::loading_a_batch_of_the_source_history.text, ContextShape::Plain, 0),
    row<a27::Area>(a27::loading_the_next_batch_of_the_layers_history.text, ContextShape::Plain, 0),
    row<a27::Area>(a27::loading_the_next_batch_of_the_source_history.text, ContextShape::Plain, 0),
    // vossel-revision/src/link
    row<a28::Area>(a28::failed_deserializing_state.text, ContextShape::Plain, 0),
    row<a28::Area>(a28::failed_getting_branch_metadata.text, ContextShape::Plain, 0),
    row<a28::Area>(a28::failed_resolving_link_node_path.text, ContextShape::Plain, 0),
    row<a28::Area>(a28::failed_staging_the_link_node.text, ContextShape::Plain, 0),
    row<a28::Area>(a28::failed_to_connect_to_link_repository.text, ContextShape::Plain, 0),
    row<a28::Area>(a28::failed_to_list_current_links.text, ContextShape::Plain, 0),
    row<a28::Area>(a28::failed_to_list_links.text, ContextShape::Plain, 0),
    row<a28::Area>(a28::failed_to_list_staged_links.text, ContextShape::Plain, 0),
    row<a28::Area>(a28::failed_to_read_the_links_of_the_merge.text, ContextShape::Plain, 0),
    // vossel-revision/src/merge_carry
    row<a29::Area>(a29::failed_to_clear_merge_dirty_tracking_key.text, ContextShape::Plain, 0),
    row<a29::Area>(a29::failed_to_store_merge_dirty_tracking_key.text, ContextShape::Plain, 0),
    row<a29::Area>(a29::failed_to_write_merge_dirty_tracking_blob.text, ContextShape::Plain, 0),
    // vossel-revision/src/notification
    row<a30::Area>(a30::connecting_to_remote_for_notifications.text, ContextShape::Plain, 0),
    // vossel-revision/src/repository
    row<a31::Area>(a31::branch_not_found.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::claiming_the_mutable_store_for_its_migration.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_access_shared_store.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_check_staged_nodes.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_create_branch.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_create_local_store.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_create_mount_for_instance.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_create_repository_unable_to_create_directory.pattern, ContextShape::Plain, 1),
    row<a31::Area>(a31::failed_to_create_shared_store.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_deserialize_repository_state.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_deserialize_staged_state.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_get_filesystem_provider_for_fresh_mount.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_load_branch_metadata.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_load_remote_branch_latest_revision.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_load_repository_filter.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_read_the_virtual_clones.pattern, ContextShape::Plain, 1),
    row<a31::Area>(a31::failed_to_save_config_file.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_serialize_repository_anchor.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_store_repository_metadata.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_store_the_new_latest_revision_for_branch.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_switch_branch_in_layer.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_synchronize_state_during_branch_switch.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::failed_to_write_local_repository_state_in_created_tracking_directory.pattern,
                   ContextShape::Plain, 1),
    row<a31::Area>(a31::holding_the_immutable_store_lock.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::holding_the_mutable_store_lock.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::invalid_branch.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::invalid_revision.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::registering_the_new_instance.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::repository_not_found.text, ContextShape::Plain, 0),
    row<a31::Area>(a31::unable_to_find_mount_for_repository.text, ContextShape::Plain, 0),
    // vossel-revision/src/repository/clone
    row<a32::Area>(a32::error_validating_repository_config.text, ContextShape::Plain, 0),
    row<a32::Area>(a32::failed_to_connect_to_remote.pattern, ContextShape::Plain, 1),
    row<a32::Area>(a32::failed_to_copy_file_from_to.pattern, ContextShape::Plain, 2),
    row<a32::Area>(a32::failed_to_initialize_repository_on_disk.text, ContextShape::Plain, 0),
    row<a32::Area>(a32::failed_to_load_repository_state_from_remote.text, ContextShape::Plain, 0),
    row<a32::Area>(a32::failed_to_load_revision_state.text, ContextShape::Plain, 0),
    row<a32::Area>(a32::failed_to_load_view.pattern, ContextShape::Plain, 1),
    row<a32::Area>(a32::failed_to_resolve_repository.text, ContextShape::Plain, 0),
    row<a32::Area>(a32::invalid_repository_url.text, ContextShape::Plain, 0),
    row<a32::Area>(a32::removing_previous_repository_in_path.pattern, ContextShape::Plain, 1),
    row<a32::Area>(a32::repository_not_found.text, ContextShape::Plain, 0),
    // vossel-revision/src/repository/dump
    row<a33::Area>(a33::failed_to_deserialize_repository_state.text, ContextShape::Plain, 0),
    // vossel-revision/src/repository/status
    row<a34::Area>(a34::clearing_layer_staged_revision_pin.text, ContextShape::Plain, 0),
    row<a34::Area>(a34::deleting_staged_revision_anchor.text, ContextShape::Plain, 0),
    row<a34::Area>(a34::deserializing_branch_state.text, ContextShape::Plain, 0),
    row<a34::Area>(a34::deserializing_linked_state_to_settle.text, ContextShape::Plain, 0),
    row<a34::Area>(a34::deserializing_local_state.text, ContextShape::Plain, 0),
    row<a34::Area>(a34::deserializing_parent_state.text, ContextShape::Plain, 0),
    row<a34::Area>(a34::dropping_staged_anchor_for_status_reset.text, ContextShape::Plain, 0),
    row<a34::Area>(a34::serializing_layer_staged_revision_state.text, ContextShape::Plain, 0),
    row<a34::Area>(a34::serializing_staged_revision_anchor.text, ContextShape::Plain, 0),
    row<a34::Area>(a34::serializing_staged_revision_state.text, ContextShape::Plain, 0),
    row<a34::Area>(a34::storing_layer_staged_revision_pin.text, ContextShape::Plain, 0),
    // vossel-revision/src/revision
    row<a35::Area>(a35::failed_deserializing_anchor.text, ContextShape::Plain, 0),
    row<a35::Area>(a35::invalid_branch_specifier.text, ContextShape::Specifier, 0),
    row<a35::Area>(a35::loading_branch_metadata.text, ContextShape::Plain, 0),
    // vossel-revision/src/revision/cherry_pick
    row<a36::Area>(a36::failed_to_deserialize_revision_state.text, ContextShape::Plain, 0),
    // vossel-revision/src/revision/diff
    row<a37::Area>(a37::deserializing_source_state.text, ContextShape::Plain, 0),
    row<a37::Area>(a37::deserializing_target_state.text, ContextShape::Plain, 0),
    // vossel-revision/src/revision/history
    row<a38::Area>(a38::loading_branch_name.text, ContextShape::Plain, 0),
    // vossel-revision/src/revision/info
    row<a39::Area>(a39::accessing_node_block.text, ContextShape::Plain, 0),
    row<a39::Area>(a39::accessing_node_path.text, ContextShape::Plain, 0),
    row<a39::Area>(a39::deserializing_metadata_block.text, ContextShape::Plain, 0),
    row<a39::Area>(a39::deserializing_state.text, ContextShape::Plain, 0),
    // vossel-revision/src/revision/revert
    row<a40::Area>(a40::failed_to_deserialize_revision_state.text, ContextShape::Plain, 0),
    // vossel-revision/src/revision/sync
    row<a41::Area>(a41::failed_to_check_staged_nodes.text, ContextShape::Plain, 0),
    row<a41::Area>(a41::failed_to_deserialize_current_revision_anchor.text, ContextShape::Plain, 0),
    row<a41::Area>(a41::failed_to_deserialize_layer_staged_state.text, ContextShape::Plain, 0),
    row<a41::Area>(a41::failed_to_deserialize_staged_state.text, ContextShape::Plain, 0),
    row<a41::Area>(a41::failed_to_deserialize_state.pattern, ContextShape::Plain, 1),
    row<a41::Area>(a41::failed_to_find_a_matching_revision_for_a_layer.text, ContextShape::Plain, 0),
    row<a41::Area>(a41::failed_to_find_revision.text, ContextShape::Plain, 0),
    row<a41::Area>(a41::failed_to_load_repository_metadata.text, ContextShape::Plain, 0),
    row<a41::Area>(a41::failed_to_parse_view_filter.pattern, ContextShape::Plain, 1),
    row<a41::Area>(a41::failed_to_read_view_filter.pattern, ContextShape::Plain, 1),
    row<a41::Area>(a41::failed_to_serialize_current_revision_anchor.text, ContextShape::Plain, 0),
    row<a41::Area>(a41::failed_to_store_revision_as_current_branch_latest.text, ContextShape::Plain, 0),
    row<a41::Area>(a41::failed_to_synchornize_a_layer.text, ContextShape::Plain, 0),
    row<a41::Area>(a41::failed_to_write_view_filter.pattern, ContextShape::Plain, 1),
    row<a41::Area>(a41::invalid_layer_path_configuration.text, ContextShape::Plain, 0),
    row<a41::Area>(a41::synchronizing_with_local_changes_failed_to_merge_with_remote_revision.text, ContextShape::Plain,
                   0),
    row<a41::Area>(a41::unable_to_resolve_history_between_local_and_remote_branch.text, ContextShape::Plain, 0),
    // vossel-revision/src/shared_store
    row<a42::Area>(a42::adding_shared_store_to_registry.text, ContextShape::Plain, 0),
    row<a42::Area>(a42::creating_immutable_store.text, ContextShape::Plain, 0),
    row<a42::Area>(a42::creating_mutable_store.text, ContextShape::Plain, 0),
    row<a42::Area>(a42::creating_shared_store_directory.pattern, ContextShape::Plain, 1),
    row<a42::Area>(a42::getting_shared_store_path.text, ContextShape::Plain, 0),
    row<a42::Area>(a42::loading_global_config.text, ContextShape::Plain, 0),
    row<a42::Area>(a42::loading_legacy_shared_store_config.text, ContextShape::Plain, 0),
    row<a42::Area>(a42::loading_registry_to_write.text, ContextShape::Plain, 0),
    row<a42::Area>(a42::loading_shared_store_config.text, ContextShape::Plain, 0),
    row<a42::Area>(a42::migrating_global_config.text, ContextShape::Plain, 0),
    row<a42::Area>(a42::migrating_legacy_shared_store_to.pattern, ContextShape::Plain, 2),
    row<a42::Area>(a42::resolving_shared_store_path.text, ContextShape::Plain, 0),
    row<a42::Area>(a42::saving_global_config.text, ContextShape::Plain, 0),
    row<a42::Area>(a42::saving_shared_store_config.text, ContextShape::Plain, 0),
    row<a42::Area>(a42::saving_shared_store_registry.text, ContextShape::Plain, 0),
    row<a42::Area>(a42::setting_default_shared_store_path.text, ContextShape::Plain, 0),
    // vossel-revision/src/stage
    row<a43::Area>(a43::failed_to_deserialize_revision_state.text, ContextShape::Plain, 0),
    row<a43::Area>(a43::failed_to_find_subnode.text, ContextShape::Plain, 0),
    row<a43::Area>(a43::failed_to_serialize_link_state.text, ContextShape::Plain, 0),
    row<a43::Area>(a43::failed_to_serialize_parent_staged_state.text, ContextShape::Plain, 0),
    row<a43::Area>(a43::failed_to_serialize_staged_anchor.text, ContextShape::Plain, 0),
    row<a43::Area>(a43::failed_to_serialize_staged_revision_state.text, ContextShape::Plain, 0),
    row<a43::Area>(a43::failed_to_store_parent_staged_anchor.text, ContextShape::Plain, 0),
    // vossel-revision/src/state
    row<a44::Area>(a44::failed_to_apply_dirty_paths_during_staged_rebase.text, ContextShape::Plain, 0),
    row<a44::Area>(a44::failed_to_deserialize_anchor.text, ContextShape::Plain, 0),
    row<a44::Area>(a44::failed_to_list_layers.text, ContextShape::Plain, 0),
    row<a44::Area>(a44::failed_to_serialize_staged_anchor.text, ContextShape::Plain, 0),
    // vossel-revision/src/store/mutable
    row<a45::Area>(a45::serialize_failed.text, ContextShape::Plain, 0),
    // vossel-revision/src/util/config
    row<a46::Area>(a46::loading_global_config.text, ContextShape::Plain, 0),
    row<a46::Area>(a46::saving_global_config.text, ContextShape::Plain, 0),
    // vossel-revision/src/util/path
    row<a47::Area>(a47::getting_the_current_working_directory.text, ContextShape::Plain, 0),
    // vossel-storage/src/defragment
    row<a48::Area>(a48::permit.text, ContextShape::Plain, 0),
    // vossel-storage/src/local/immutable_store
    row<a49::Area>(a49::failed_to_create_data_store_for_repository.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::failed_to_create_group_directory_for_fan_out_commit.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::failed_to_delete_level_pending.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::failed_to_deserialize_storage_bucket.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::failed_to_load_payload_from_local_storage.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::failed_to_load_store_info_file.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::failed_to_obliterate_payload_from_pack_store.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::failed_to_read_group_directory.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::failed_to_read_level_marker_for_group.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::failed_to_read_storage_bucket.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::failed_to_recover_pending_level_transition_for_group.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::failed_to_remove_corrupt_storage_bucket.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::failed_to_remove_stale_files_from_the_group_directory.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::failed_to_rename_new_bucket_file_during_fan_out_commit.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::failed_to_roll_a_failed_fan_out_commit_forward.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::failed_to_serialize_storage_bucket.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::failed_to_write_level_marker.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::failed_to_write_level_marker_for_empty_group.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::failed_to_write_level_pending.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::level_marker_task.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::read_from_packstore_failed.text, ContextShape::Plain, 0),
    row<a49::Area>(a49::task_failed.text, ContextShape::Plain, 0),
    // vossel-storage/src/local/immutable_store/info
    row<a50::Area>(a50::failed_to_load_store_info_file.text, ContextShape::Plain, 0),
    row<a50::Area>(a50::failed_to_store_initial_info_file.text, ContextShape::Plain, 0),
    // vossel-storage/src/local/mutable_store
    row<a51::Area>(a51::level_marker_task.text, ContextShape::Plain, 0),
    // vossel-storage/src/packstore
    row<a52::Area>(a52::failed_reading_packstore_file.pattern, ContextShape::Plain, 1),
    row<a52::Area>(a52::failed_to_create_packstore_directory.pattern, ContextShape::Plain, 1),
    row<a52::Area>(a52::failed_to_read_packstore_directory.pattern, ContextShape::Plain, 1),
    // vossel-storage/src/read
    row<a53::Area>(a53::permit_failed.text, ContextShape::Plain, 0),
    row<a53::Area>(a53::reading_the_content_into_the_callers_buffer.text, ContextShape::Plain, 0),
    // vossel-storage/src/write
    row<a54::Area>(a54::permit_failed.text, ContextShape::Plain, 0),
    // vossel-transport/src/auth/exchange
    row<a55::Area>(a55::could_not_decode_token.text, ContextShape::Plain, 0),
    row<a55::Area>(a55::exchanging_the_login_token.text, ContextShape::Plain, 0),
    row<a55::Area>(a55::refreshing_the_login_token.text, ContextShape::Plain, 0),
    row<a55::Area>(a55::the_login_token_has_expired_and_there_is_no_refresh_token.text, ContextShape::Replacing, 0),
    row<a55::Area>(a55::the_token_is_not_suitable_for_what_you_intend_to_do.text, ContextShape::Logged, 0),
    row<a55::Area>(a55::the_token_refresh_task_ended_without_an_answer.text, ContextShape::Source, 0),
    // vossel-transport/src/connection
    row<a56::Area>(a56::authenticating_the_given_identity.text, ContextShape::Plain, 0),
    row<a56::Area>(a56::resolving_a_stored_identity.text, ContextShape::Plain, 0),
    // vossel-transport/src/grpc
    row<a57::Area>(a57::configuring_tls_for.pattern, ContextShape::Plain, 1),
    row<a57::Area>(a57::connect.pattern, ContextShape::Plain, 1),
    row<a57::Area>(a57::grpc_connection_task_to.pattern, ContextShape::Plain, 1),
    row<a57::Area>(a57::remote_is_invalid.pattern, ContextShape::Plain, 1),
    row<a57::Area>(a57::setting_user_agent_for.pattern, ContextShape::Plain, 1),
    // vossel-transport/src/session
    row<a58::Area>(a58::session_start_task_join.text, ContextShape::Plain, 0),
    // vossel/src/branch
    row<a59::Area>(a59::acquiring_remote.text, ContextShape::Plain, 0),
    row<a59::Area>(a59::failed_to_connect_to_remote.text, ContextShape::Plain, 0),
    // vossel/src/remote/network/socket
    row<a60::Area>(a60::locating_the_service_socket.text, ContextShape::Plain, 0),
    // vossel/src/repository
    row<a61::Area>(a61::invalid_repository_path.text, ContextShape::Plain, 0),
    row<a61::Area>(a61::invalid_revision.text, ContextShape::Plain, 0),
    // vossel/src/revision
    row<a62::Area>(a62::resolving_cherry_pick_with_mine.text, ContextShape::Plain, 0),
    row<a62::Area>(a62::resolving_cherry_pick_with_theirs.text, ContextShape::Plain, 0),
    row<a62::Area>(a62::resolving_revert_with_mine.text, ContextShape::Plain, 0),
    row<a62::Area>(a62::resolving_revert_with_theirs.text, ContextShape::Plain, 0),
};

}  // namespace

// The span covers the whole table, its length taken from the array type, so adding or removing
// rows needs no change here. The table is a constant with static storage: the span stays valid for
// the life of the program, and the call neither allocates nor depends on initialization order.
// Rows come back in table order, with those of one area next to each other.
std::span<const ContextCatalogueRow> context_catalogue() { return kRows; }

}  // namespace vossel::error_set
