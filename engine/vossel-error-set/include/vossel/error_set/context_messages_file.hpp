/*
 * Supplies typed message constants whose area limits, at compile time, which error sets a step may
 * convert into. The link runs through the template argument: a message type names its `Area`, and
 * `area_converts_into` tests the step's target set against that area's `targets`. Plain messages
 * are passed as they are, while a `ContextTemplate` is called with one argument and yields a
 * `BoundContext` that keeps a reference to it. Such a result has to be used within the same
 * expression, before a temporary argument is destroyed. The constants share no mutable state.
 */
#pragma once
// Context messages of commits, dependencies, file operations, finding, file-
// system providers and history of the revision code: one namespace per area,
// each with its `Area` (source module and the error sets its steps convert
// into) and its messages. Texts stand exactly as the engine shows them, typos
// included.

#include <array>
#include <string_view>

#include "vossel/error_set/context_message.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::error_set::context {

// vossel-revision/src/commit
namespace revision_commit {
// `TargetSets` accepts only types that satisfy `AnyErrorSet`, so a wrong type in `targets` is
// rejected here and not first at a call site.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/commit";
  // Kept in step with `targets` by hand: the string is not derived from the types, and a mismatch
  // still compiles.
  static constexpr std::string_view target_names = "CommitError";
  using targets = TargetSets<CommitError>;
};
// Reading and applying the carry have separate messages here, and the merge area has one for
// storing it, so the text tells which of the three steps failed.
inline constexpr ContextMessage<Area> failed_reading_merge_dirty_tracking_carry{
    "Failed reading merge dirty-tracking carry"};
inline constexpr ContextMessage<Area> failed_to_apply_merge_dirty_tracking_carry{
    "Failed to apply merge dirty-tracking carry"};
inline constexpr ContextMessage<Area> failed_to_clear_layer_staged_state{"Failed to clear layer staged state"};
// Easily confused with the next message, which says "current revision anchor". Both have the same
// type, so a mix-up compiles and shows only in the text.
inline constexpr ContextMessage<Area> failed_to_deserialize_current_anchor{"Failed to deserialize current anchor"};
inline constexpr ContextMessage<Area> failed_to_deserialize_current_revision_anchor{
    "Failed to deserialize current revision anchor"};
inline constexpr ContextMessage<Area> failed_to_deserialize_layer_states{"Failed to deserialize layer states"};
inline constexpr ContextMessage<Area> failed_to_serialize_current_revision_anchor{
    "Failed to serialize current revision anchor"};
// Serializing and storing the staged anchor are reported apart; `failed_to_store_staged_anchor` is
// the message for the storing step.
inline constexpr ContextMessage<Area> failed_to_serialize_staged_anchor{"Failed to serialize staged anchor"};
inline constexpr ContextMessage<Area> failed_to_store_layer_configuration{"Failed to store layer configuration"};
inline constexpr ContextMessage<Area> failed_to_store_staged_anchor{"Failed to store staged anchor"};
}  // namespace revision_commit

// vossel-revision/src/dependency/add
namespace revision_dependency_add {
// Shares `DependencyError` with the resolve area, but not its type: a message is tied to its
// `Area`, not to the set it converts into.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/dependency/add";
  static constexpr std::string_view target_names = "DependencyError";
  using targets = TargetSets<DependencyError>;
};
// Plain, so the incoming error is converted and gains one frame. `path_not_found_in_state` below
// is the one that moves the error's history under a new kind.
inline constexpr ContextMessage<Area> finding_the_path{"finding the path"};
// The only replacing message in this header. Made plain, it would show the same text, but the
// error would no longer continue under a new kind.
inline constexpr ReplacingMessage<Area> path_not_found_in_state{"path not found in state"};
}  // namespace revision_dependency_add

// vossel-revision/src/dependency/resolve
namespace revision_dependency_resolve {
// The template below ends in its placeholder. In "Invalid path: {}" the braces start at offset 14,
// so `render` sets `next` to 16, the pattern's length. `substr(16)` is still valid there and gives
// an empty rest; only a larger offset would throw.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/dependency/resolve";
  static constexpr std::string_view target_names = "DependencyError";
  using targets = TargetSets<DependencyError>;
};
// The rejected path.
inline constexpr ContextTemplate<Area, 1> invalid_path{"Invalid path: {}"};
}  // namespace revision_dependency_resolve

// vossel-revision/src/file/dirty
namespace revision_file_dirty {
// Nearly the whole area is plain messages; the two layer path templates take the path as an
// argument. `render` searches the pattern and not its output, so a path that itself contains "{}"
// is inserted unchanged.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/file/dirty";
  static constexpr std::string_view target_names = "DirtyError";
  using targets = TargetSets<DirtyError>;
};
// Worded "Failed deserializing" where other messages of this area say "Failed to deserialize".
// Both forms are shown text, so they are not to be made alike.
inline constexpr ContextMessage<Area> failed_deserializing_state_node_block{"Failed deserializing state node block"};
// For a directory; `failed_to_add_dirty_node` is the general text. The marking messages further
// down make the same distinction.
inline constexpr ContextMessage<Area> failed_to_add_dirty_directory_node{"Failed to add dirty directory node"};
inline constexpr ContextMessage<Area> failed_to_add_dirty_node{"Failed to add dirty node"};
inline constexpr ContextMessage<Area> failed_to_clear_the_marks_above_a_reverted_add{
    "Failed to clear the marks above a reverted add"};
inline constexpr ContextMessage<Area> failed_to_compare_a_file_to_the_current_revision{
    "Failed to compare a file to the current revision"};
// Creating the parent directory and marking it dirty are separate steps with separate texts, see
// `failed_to_mark_created_parent_directory_dirty`.
inline constexpr ContextMessage<Area> failed_to_create_parent_directory_for_dirty_add{
    "Failed to create parent directory for dirty add"};
inline constexpr ContextMessage<Area> failed_to_describe_a_path_in_the_working_tree{
    "Failed to describe a path in the working tree"};
inline constexpr ContextMessage<Area> failed_to_deserialize_layer_state{"Failed to deserialize layer state"};
inline constexpr ContextMessage<Area> failed_to_deserialize_linked_staged_state{
    "Failed to deserialize linked staged state"};
inline constexpr ContextMessage<Area> failed_to_deserialize_linked_state{"Failed to deserialize linked state"};
inline constexpr ContextMessage<Area> failed_to_deserialize_revision_state{"Failed to deserialize revision state"};
inline constexpr ContextMessage<Area> failed_to_discard_reverted_dirty_add_node{
    "Failed to discard reverted dirty add node"};
inline constexpr ContextMessage<Area> failed_to_get_child_name{"Failed to get child name"};
inline constexpr ContextMessage<Area> failed_to_get_current_node{"Failed to get current node"};
inline constexpr ContextMessage<Area> failed_to_get_staged_node{"Failed to get staged node"};
inline constexpr ContextMessage<Area> failed_to_list_layers{"Failed to list layers"};
inline constexpr ContextMessage<Area> failed_to_mark_a_node_dirty_again{"Failed to mark a node dirty again"};
inline constexpr ContextMessage<Area> failed_to_mark_children_as_dirty_moved{"Failed to mark children as dirty moved"};
inline constexpr ContextMessage<Area> failed_to_mark_created_parent_directory_dirty{
    "Failed to mark created parent directory dirty"};
// Has a twin for directories below. The texts differ by one word, and the shared type means the
// compiler cannot tell a wrong choice.
inline constexpr ContextMessage<Area> failed_to_mark_dirty_add_and_propagate_to_parents{
    "Failed to mark dirty add and propagate to parents"};
inline constexpr ContextMessage<Area> failed_to_mark_dirty_add_directory_and_propagate_to_parents{
    "Failed to mark dirty add directory and propagate to parents"};
// The general mark. A delete and a move have their own texts in the next two messages, so this one
// would hide which kind of change was being marked.
inline constexpr ContextMessage<Area> failed_to_mark_node_as_dirty{"Failed to mark node as dirty"};
inline constexpr ContextMessage<Area> failed_to_mark_node_as_dirty_delete{"Failed to mark node as dirty delete"};
inline constexpr ContextMessage<Area> failed_to_mark_node_as_dirty_move{"Failed to mark node as dirty move"};
inline constexpr ContextMessage<Area> failed_to_move_the_node{"Failed to move the node"};
inline constexpr ContextMessage<Area> failed_to_propagate_dirty_to_source_parent{
    "Failed to propagate dirty to source parent"};
inline constexpr ContextMessage<Area> failed_to_read_a_node_the_staged_tree_may_hold_elsewhere{
    "Failed to read a node the staged tree may hold elsewhere"};
inline constexpr ContextMessage<Area> failed_to_read_a_node_to_mark_dirty_again{
    "Failed to read a node to mark dirty again"};
inline constexpr ContextMessage<Area> failed_to_read_a_node_to_mark_moved{"Failed to read a node to mark moved"};
// "A parent directory" here and "the parent directory" in the later message are two different
// texts. They differ only in the article, in the name as well, so take care with name completion.
inline constexpr ContextMessage<Area> failed_to_read_a_parent_directory_of_a_dirty_add{
    "Failed to read a parent directory of a dirty add"};
inline constexpr ContextMessage<Area> failed_to_read_link_registry{"Failed to read link registry"};
inline constexpr ContextMessage<Area> failed_to_read_the_directory_to_mark_a_node_moved_into{
    "Failed to read the directory to mark a node moved into"};
inline constexpr ContextMessage<Area> failed_to_read_the_parent_directory_of_a_dirty_add{
    "Failed to read the parent directory of a dirty add"};
inline constexpr ContextMessage<Area> failed_to_read_the_revision_the_staged_tree_was_built_on{
    "Failed to read the revision the staged tree was built on"};
inline constexpr ContextMessage<Area> failed_to_rename_a_node_back_to_its_committed_name{
    "Failed to rename a node back to its committed name"};
inline constexpr ContextMessage<Area> failed_to_rename_a_node_to_mark_moved{"Failed to rename a node to mark moved"};
// The layer's staged state is serialized and stored under separate messages, and both are distinct
// from `failed_to_serialize_staged_revision_state`, which does not mention a layer.
inline constexpr ContextMessage<Area> failed_to_serialize_layer_staged_revision_state{
    "Failed to serialize layer staged revision state"};
inline constexpr ContextMessage<Area> failed_to_serialize_staged_anchor{"Failed to serialize staged anchor"};
inline constexpr ContextMessage<Area> failed_to_serialize_staged_revision_state{
    "Failed to serialize staged revision state"};
inline constexpr ContextMessage<Area> failed_to_store_layer_staged_state{"Failed to store layer staged state"};
inline constexpr ContextMessage<Area> failed_to_update_link_pin{"Failed to update link pin"};
inline constexpr ContextMessage<Area> finding_a_parent_directory_of_a_dirty_add{
    "finding a parent directory of a dirty add"};
// The layer source path.
inline constexpr ContextTemplate<Area, 1> invalid_layer_source_path{"Invalid layer source path {}"};
// The layer target path.
inline constexpr ContextTemplate<Area, 1> invalid_layer_target_path{"Invalid layer target path {}"};
inline constexpr ContextMessage<Area> invalid_node_hierarchy_in_dirty_delete_walk{
    "Invalid node hierarchy in dirty delete walk"};
}  // namespace revision_file_dirty

// vossel-revision/src/file/history
namespace revision_file_history {
// `failed_to_deserialize_metadata` and its block variant lie side by side here, as do state and
// delta block messages, so the text can name the exact piece that could not be read.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/file/history";
  static constexpr std::string_view target_names = "FileHistoryError";
  using targets = TargetSets<FileHistoryError>;
};
inline constexpr ContextMessage<Area> deserialize_delta_block_failed{"Deserialize delta block failed"};
inline constexpr ContextMessage<Area> failed_to_deserialize_current_revision_anchor{
    "Failed to deserialize current revision anchor"};
inline constexpr ContextMessage<Area> failed_to_deserialize_metadata{"Failed to deserialize metadata"};
inline constexpr ContextMessage<Area> failed_to_deserialize_metadata_block{"Failed to deserialize metadata block"};
inline constexpr ContextMessage<Area> failed_to_deserialize_state{"Failed to deserialize state"};
inline constexpr ContextMessage<Area> failed_to_load_repository_metadata{"Failed to load repository metadata"};
// Plain here, but replacing under the same name in `revision_branch_reset`. The namespace in the
// call therefore decides both the permitted sets and the treatment of the error.
inline constexpr ContextMessage<Area> resolving_branch{"resolving branch"};
}  // namespace revision_file_history

// vossel-revision/src/file/info
namespace revision_file_info {
// Permits `FileInfoError` only. The filesystem provider area lists that set too, so a step into it
// can also be written there, with that area's messages.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/file/info";
  static constexpr std::string_view target_names = "FileInfoError";
  using targets = TargetSets<FileInfoError>;
};
inline constexpr ContextMessage<Area> failed_deserializing_revision_state{"Failed deserializing revision state"};
inline constexpr ContextMessage<Area> failed_deserializing_the_staged_state{"Failed deserializing the staged state"};
}  // namespace revision_file_info

// vossel-revision/src/file/reset
namespace revision_file_reset {
// The set is `FileError`, which does not follow from the path, so look at `targets` and not at the
// module name when choosing a message.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/file/reset";
  static constexpr std::string_view target_names = "FileError";
  using targets = TargetSets<FileError>;
};
inline constexpr ContextMessage<Area> failed_deserializing_state_node_block{"Failed deserializing state node block"};
inline constexpr ContextMessage<Area> failed_to_deserialize_revision_state{"Failed to deserialize revision state"};
inline constexpr ContextMessage<Area> failed_to_list_layers{"Failed to list layers"};
inline constexpr ContextMessage<Area> failed_to_reset_staged_link_nodes{"Failed to reset staged link nodes"};
inline constexpr ContextMessage<Area> failed_to_search_the_staged_siblings{"Failed to search the staged siblings"};
}  // namespace revision_file_reset

// vossel-revision/src/file/stage
namespace revision_file_stage {
// `StageError` is also a target of the merge area. Two areas may list the same set; the messages
// stay separate types even so.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/file/stage";
  static constexpr std::string_view target_names = "StageError";
  using targets = TargetSets<StageError>;
};
// Takes no argument, so the path does not appear in the text. The dirty area reports an invalid
// layer source path through a template that includes it.
inline constexpr ContextMessage<Area> failed_to_construct_layer_source_path{"Failed to construct layer source path"};
inline constexpr ContextMessage<Area> failed_to_construct_layer_target_path{"Failed to construct layer target path"};
inline constexpr ContextMessage<Area> failed_to_deserialize_revision_state{"Failed to deserialize revision state"};
// The name loses the apostrophe of "directory's"; the text keeps it.
inline constexpr ContextMessage<Area> failed_to_read_a_moved_directorys_children{
    "Failed to read a moved directory's children"};
inline constexpr ContextMessage<Area> failed_to_remove_staged_anchor{"Failed to remove staged anchor"};
inline constexpr ContextMessage<Area> failed_to_serialize_staged_anchor{"Failed to serialize staged anchor"};
inline constexpr ContextMessage<Area> failed_to_serialize_staged_revision_state{
    "Failed to serialize staged revision state"};
// The rejected path.
inline constexpr ContextTemplate<Area, 1> invalid_path{"Invalid path {}"};
// The repository-relative path of the move source.
inline constexpr ContextTemplate<Area, 1> looking_up_the_move_source{"looking up the move source {}"};
// The repository-relative path of the move target.
inline constexpr ContextTemplate<Area, 1> looking_up_the_move_target{"looking up the move target {}"};
}  // namespace revision_file_stage

// vossel-revision/src/file/unstage
namespace revision_file_unstage {
// In this area `failed_to_deserialize_revision_state` is a template, while the dirty, reset and
// stage areas have a plain message of that name. It has to be called with the hash: 32 bytes
// passed through `hex` give 64 characters after 37 of fixed text, 101 in all. Calling it with no
// argument or with two does not compile, because `operator()` requires exactly `Arity` arguments.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/file/unstage";
  static constexpr std::string_view target_names = "UnstageError";
  using targets = TargetSets<UnstageError>;
};
inline constexpr ContextMessage<Area> failed_to_deserialize_current_revision_anchor{
    "Failed to deserialize current revision anchor"};
// The 32-byte revision state hash as lowercase hexadecimal text.
inline constexpr ContextTemplate<Area, 1> failed_to_deserialize_revision_state{
    "Failed to deserialize revision state {}"};
inline constexpr ContextMessage<Area> failed_to_discard_node{"Failed to discard node"};
// The dirty and reset areas repeat this text. A shared constant would need an area that permits
// the sets of all three.
inline constexpr ContextMessage<Area> failed_to_list_layers{"Failed to list layers"};
inline constexpr ContextMessage<Area> failed_to_serialize_staged_anchor{"Failed to serialize staged anchor"};
inline constexpr ContextMessage<Area> failed_to_serialize_staged_revision_state{
    "Failed to serialize staged revision state"};
}  // namespace revision_file_unstage

// vossel-revision/src/file/write
namespace revision_file_write {
// Permits `FileWriteError` alone, which the filesystem provider area also lists among its targets.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/file/write";
  static constexpr std::string_view target_names = "FileWriteError";
  using targets = TargetSets<FileWriteError>;
};
inline constexpr ContextMessage<Area> failed_to_check_the_output_destination{"Failed to check the output destination"};
// Carries no path. The provider area's message of the same name is a template that appends one, so
// a call copied from there with an argument does not compile here.
inline constexpr ContextMessage<Area> failed_to_write_file{"Failed to write file"};
inline constexpr ContextMessage<Area> resolving_user_path{"resolving user path"};
}  // namespace revision_file_write

// vossel-revision/src/find
namespace revision_find {
// A small area with plain messages only, so a step that uses them converts the error into
// `FindError` and adds one frame.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/find";
  static constexpr std::string_view target_names = "FindError";
  using targets = TargetSets<FindError>;
};
inline constexpr ContextMessage<Area> deserializing_metadata{"deserializing metadata"};
inline constexpr ContextMessage<Area> deserializing_state{"deserializing state"};
}  // namespace revision_find

// vossel-revision/src/fs/filesystem_provider
namespace revision_fs_filesystem_provider {
// The widest area of this header, with fourteen sets. The check still applies: `SharedError` and
// `PushError` are not in the list, so a step into either does not compile.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/fs/filesystem_provider";
  // Two adjacent literals that the compiler joins into one string. The first ends in ", " so that
  // `DirtyError` and `RepositoryError` stay separated; without it the names would run together.
  static constexpr std::string_view target_names =
      "FileWriteError, LinkError, RealizeError, UnstageError, MergeError, FilesystemProviderError, DirtyError, "
      "RepositoryError, CommitError, LayerError, StageError, StatusError, FileInfoError, FileError";
  using targets =
      TargetSets<FileWriteError, LinkError, RealizeError, UnstageError, MergeError, FilesystemProviderError, DirtyError,
                 RepositoryError, CommitError, LayerError, StageError, StatusError, FileInfoError, FileError>;
};
// The end of an operation; `failed_to_start_filesystem_operation` is its counterpart for the
// start. Neither takes an argument, whereas the templates in this area name the file.
inline constexpr ContextMessage<Area> failed_to_finish_filesystem_operation{"Failed to finish filesystem operation"};
// The file path.
inline constexpr ContextTemplate<Area, 1> failed_to_read_the_file_written_at{"Failed to read the file written at {}"};
// The file path.
inline constexpr ContextTemplate<Area, 1> failed_to_set_the_executable_bit_of{"Failed to set the executable bit of {}"};
inline constexpr ContextMessage<Area> failed_to_start_filesystem_operation{"Failed to start filesystem operation"};
// The file path.
inline constexpr ContextTemplate<Area, 1> failed_to_write_file{"Failed to write file {}"};
}  // namespace revision_fs_filesystem_provider

// vossel-revision/src/fs/realize
namespace revision_fs_realize {
// `RealizeError` is also a target of the provider area, but these two messages permit that set
// alone.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/fs/realize";
  static constexpr std::string_view target_names = "RealizeError";
  using targets = TargetSets<RealizeError>;
};
// Compares the file system with a target state, while the next message compares two states. The
// sides of the comparison are the only difference between them.
inline constexpr ContextMessage<Area> failed_to_calculate_delta_changes_between_file_system_and_target_state{
    "Failed to calculate delta changes between file system and target state"};
inline constexpr ContextMessage<Area> failed_to_calculate_delta_changes_between_states{
    "Failed to calculate delta changes between states"};
}  // namespace revision_fs_realize

// vossel-revision/src/fs/swfs/mount_manager
namespace revision_fs_swfs_mount_manager {
// Separate from the mount resources area, which permits `SharedError` and not `MountError`, so
// messages of the two cannot be swapped.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/fs/swfs/mount_manager";
  static constexpr std::string_view target_names = "MountError";
  using targets = TargetSets<MountError>;
};
// Names the gathering of resources ahead of the mount, so that such a failure does not read like
// `failed_to_mount`.
inline constexpr ContextMessage<Area> failed_gathering_premount_resources{"Failed gathering premount resources"};
inline constexpr ContextMessage<Area> failed_to_mount{"Failed to mount"};
inline constexpr ContextMessage<Area> unable_to_get_external_directory{"Unable to get external directory"};
}  // namespace revision_fs_swfs_mount_manager

// vossel-revision/src/fs/swfs/mount_resources
namespace revision_fs_swfs_mount_resources {
// A step here converts into `SharedError`. Taking the error on into `MountError` is a further step
// and needs a message of the mount manager area.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/fs/swfs/mount_resources";
  static constexpr std::string_view target_names = "SharedError";
  using targets = TargetSets<SharedError>;
};
// Covers creating and claiming in one text, so it does not tell which of the two failed.
inline constexpr ContextMessage<Area> creating_and_claiming_the_stores_for_the_mount{
    "Creating and claiming the stores for the mount"};
inline constexpr ContextMessage<Area> finding_instance_directory{"Finding instance directory"};
}  // namespace revision_fs_swfs_mount_resources

// vossel-revision/src/history
namespace revision_history {
// Holds a single template. An id already rendered as text is inserted unchanged, while raw bytes
// go through `hex` to be shown as hexadecimal. The fixed part is 30 characters long, so the id
// begins at offset 30 of the result.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/history";
  static constexpr std::string_view target_names = "HistoryError";
  using targets = TargetSets<HistoryError>;
};
// The revision id, as lowercase hexadecimal text.
inline constexpr ContextTemplate<Area, 1> reading_the_state_of_revision{"reading the state of revision {}"};
}  // namespace revision_history
}  // namespace vossel::error_set::context
