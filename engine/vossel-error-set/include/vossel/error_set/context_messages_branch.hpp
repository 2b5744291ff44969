/*
 * Defines compile-time constants that tie a message text to an area, so that the type of a message
 * carries the limits on its use. `Area` is the template argument of the message types, and
 * `area_converts_into` looks up a step's target set in its `targets`. The message type decides how
 * the incoming error is treated: `ContextMessage` converts it and appends one frame, while
 * `ReplacingMessage` continues its history under a new kind. A `ContextTemplate` is first called
 * with its argument, which gives a `BoundContext` that formats only when `render` runs. An `Area`
 * has to be declared ahead of the messages that name it.
 */
#pragma once
// Context messages of the branch operations of the revision code (create, info,
// merge, push, reset): one namespace per area, each with its `Area` (source
// module and the error sets its steps convert into) and its messages. Texts
// stand exactly as the engine shows them, typos included.

#include <array>
#include <string_view>

#include "vossel/error_set/context_message.hpp"
#include "vossel/error_set/error_sets.hpp"

namespace vossel::error_set::context {

// vossel-revision/src/branch
namespace revision_branch {
// No object of this type is needed, since `path` and `targets` are reached through the type
// itself. The unqualified `Area` in the declarations below resolves to this struct, so a message
// moved into another namespace takes on the target sets of that namespace.
struct Area {
  // `ContextArea` demands a `path` that converts to `std::string_view`. Without it the message
  // types reject this area and the declarations below do not compile.
  static constexpr std::string_view path = "vossel-revision/src/branch";
  // The names in `targets` as text. `ContextArea` does not ask for this member and the compiler
  // does not compare the two, so a change to `targets` has to be repeated here by hand.
  static constexpr std::string_view target_names = "BranchError";
  using targets = TargetSets<BranchError>;
};
// The message type matters as much as the text: as a `ContextMessage` this would read the same,
// but the step would no longer put the error's history under a new kind.
inline constexpr ReplacingMessage<Area> branch_missing_on_remote{"branch missing on remote"};
// Holds only a view of the literal. String literals live as long as the program, so the view stays
// valid wherever the constant is used, and `inline` lets several source files include the header
// and share one constant.
inline constexpr ContextMessage<Area> failed_setting_revision_metadata{"Failed setting revision metadata"};
// The link's 16-byte repository id as lowercase hexadecimal text.
inline constexpr ContextTemplate<Area, 1> failed_to_connect_to_link_repository{
    "Failed to connect to link repository {}"};
// Used as it stands, whereas the link template above has to be called with the repository id
// first. There a 16-byte id passed through `hex` adds 32 characters to the 37 of fixed text, 69 in
// all.
inline constexpr ContextMessage<Area> failed_to_connect_to_remote{"Failed to connect to remote"};
inline constexpr ContextMessage<Area> failed_to_delete_branch_on_remote{"Failed to delete branch on remote"};
// The commit, file history and file unstage areas declare the same name and text. Their types
// differ by `Area`, so this constant cannot stand in for theirs: it permits `BranchError` only.
inline constexpr ContextMessage<Area> failed_to_deserialize_current_revision_anchor{
    "Failed to deserialize current revision anchor"};
// Kept apart from `failed_to_list_branches_from_store`: both have the same area and shape, so only
// the text tells the two listings apart.
inline constexpr ContextMessage<Area> failed_to_list_branch_metadata_from_store{
    "Failed to list branch metadata from store"};
inline constexpr ContextMessage<Area> failed_to_list_branches_from_store{"Failed to list branches from store"};
inline constexpr ContextMessage<Area> failed_to_serialize_revision_state{"Failed to serialize revision state"};
inline constexpr ContextMessage<Area> failed_to_serialize_staged_state{"Failed to serialize staged state"};
inline constexpr ContextMessage<Area> failed_to_weave_history{"Failed to weave history"};
// `revision_branch_merge` has a `listing_links` too. With using-directives for both namespaces the
// bare name would be ambiguous, so call sites keep the area in the name.
inline constexpr ContextMessage<Area> listing_links{"listing links"};
inline constexpr ContextMessage<Area> listing_staged_links{"listing staged links"};
inline constexpr ContextMessage<Area> loading_branch_metadata_locally{"loading branch metadata locally"};
// A replacing message among plain ones: the error continues under a new kind here, while
// `loading_branch_metadata_locally` converts it and adds one frame.
inline constexpr ReplacingMessage<Area> reading_the_metadata_of_the_branch_to_archive{
    "reading the metadata of the branch to archive"};
// Not interchangeable with `branch_missing_on_remote`, although both are replacing: that text
// would report a branch as missing when the remote could not be consulted at all.
inline constexpr ReplacingMessage<Area> remote_unavailable_for_branch_lookup{"remote unavailable for branch lookup"};
}  // namespace revision_branch

// vossel-revision/src/branch/create
namespace revision_branch_create {
// Areas do not nest. Although this path lies below `vossel-revision/src/branch`, `BranchError` is
// not permitted here, and a message of `revision_branch` does not permit `BranchCreateError`.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/branch/create";
  static constexpr std::string_view target_names = "BranchCreateError";
  using targets = TargetSets<BranchCreateError>;
};
inline constexpr ContextMessage<Area> creating_branch{"creating branch"};
inline constexpr ContextMessage<Area> creating_branch_in_layer{"creating branch in layer"};
inline constexpr ContextMessage<Area> loading_current_anchor{"loading current anchor"};
// Has the layer in its text to keep it distinct from `loading_parent_branch_metadata`, just as
// `creating_branch_in_layer` is distinct from `creating_branch`.
inline constexpr ContextMessage<Area> loading_layer_parent_branch_metadata{"loading layer parent branch metadata"};
inline constexpr ContextMessage<Area> loading_parent_branch_metadata{"loading parent branch metadata"};
// The hyphen of the text becomes an underscore in the name, so the text cannot be rebuilt from the
// identifier. The two are independent, and renaming the constant does not alter what is shown.
inline constexpr ContextMessage<Area> releasing_the_name_for_force_recreate{"releasing the name for force-recreate"};
// Marks the second attempt. With `creating_branch` in its place, a failure after the delete would
// read like a failure of the first attempt.
inline constexpr ContextMessage<Area> retrying_branch_creation_after_delete{"retrying branch creation after delete"};
inline constexpr ContextMessage<Area> storing_current_anchor{"storing current anchor"};
// Differs from `storing_current_anchor` by its last word only, and both have the same type, so the
// compiler does not notice if one is used for the other.
inline constexpr ContextMessage<Area> storing_current_anchor_branch{"storing current anchor branch"};
inline constexpr ContextMessage<Area> storing_staged_anchor{"storing staged anchor"};
}  // namespace revision_branch_create

// vossel-revision/src/branch/info
namespace revision_branch_info {
// An area of its own for a single message: `loading_branch_metadata` of `revision_branch_reset`
// could not serve here, because that area permits only `BranchResetError`.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/branch/info";
  static constexpr std::string_view target_names = "BranchInfoError";
  using targets = TargetSets<BranchInfoError>;
};
inline constexpr ContextMessage<Area> failed_to_load_branch_metadata{"Failed to load branch metadata"};
}  // namespace revision_branch_info

// vossel-revision/src/branch/merge
namespace revision_branch_merge {
// Permits two sets. `contains<StageError>` compares with `MergeError` (false), then with
// `StageError` (true), so the step compiles; for `PushError` both comparisons fail. The area also
// has templates with one placeholder. For `checking_for_conflict_markers` and the path "a/b.txt",
// `render` finds "{}" at offset 9, appends "checking " and the path, sets `next` to 11 and appends
// the rest, giving "checking a/b.txt for conflict markers".
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/branch/merge";
  // Same order as in `targets`, with a comma and a space between the names.
  static constexpr std::string_view target_names = "MergeError, StageError";
  using targets = TargetSets<MergeError, StageError>;
};
// The push area has the same name and text but permits only `PushError`, so merge code needs this
// constant for a step into `MergeError` or `StageError`.
inline constexpr ContextMessage<Area> acquiring_remote{"acquiring remote"};
inline constexpr ContextMessage<Area> auto_committing_merge{"auto-committing merge"};
inline constexpr ContextMessage<Area> carrying_link_pins_from_the_merged_branch{
    "carrying link pins from the merged branch"};
inline constexpr ContextMessage<Area> checking_link_pins_against_the_working_copy{
    "checking link pins against the working copy"};
inline constexpr ContextMessage<Area> checking_staged_nodes{"checking staged nodes"};
inline constexpr ContextMessage<Area> checking_the_link_mount{"checking the link mount"};
// The path of the file that is examined.
inline constexpr ContextTemplate<Area, 1> checking_for_conflict_markers{"checking {} for conflict markers"};
inline constexpr ContextMessage<Area> collecting_the_conflicted_paths_below_a_directory{
    "collecting the conflicted paths below a directory"};
// The apostrophe is dropped in the name: `links` stands for "link's" in the text, one link and not
// several. The resumed-link message below follows the same pattern.
inline constexpr ContextMessage<Area> collecting_the_links_conflicted_paths{"collecting the link's conflicted paths"};
inline constexpr ContextMessage<Area> collecting_the_resumed_links_conflicted_paths{
    "collecting the resumed link's conflicted paths"};
inline constexpr ContextMessage<Area> comparing_link_pins{"comparing link pins"};
inline constexpr ContextMessage<Area> comparing_link_pins_with_the_merged_branch{
    "comparing link pins with the merged branch"};
inline constexpr ContextMessage<Area> creating_branches_for_merged_links{"creating branches for merged links"};
inline constexpr ContextMessage<Area> deserializing_base_link_state{"deserializing base link state"};
inline constexpr ContextMessage<Area> deserializing_checkpoint_state{"deserializing checkpoint state"};
inline constexpr ContextMessage<Area> deserializing_conflict_link_state{"deserializing conflict link state"};
// Names two states at once, so the text does not tell which one failed.
// `deserializing_current_state` and `deserializing_staged_state` are the precise choices where a
// step reads just one of them.
inline constexpr ContextMessage<Area> deserializing_current_and_staged_state{"deserializing current and staged state"};
inline constexpr ContextMessage<Area> deserializing_current_state{"deserializing current state"};
inline constexpr ContextMessage<Area> deserializing_diff_base_state{"deserializing diff base state"};
// Covers the endpoints together; the source and target messages below name a single state, and the
// base has a message of its own.
inline constexpr ContextMessage<Area> deserializing_diff_endpoint_states{"deserializing diff endpoint states"};
inline constexpr ContextMessage<Area> deserializing_diff_source_state{"deserializing diff source state"};
inline constexpr ContextMessage<Area> deserializing_diff_target_state{"deserializing diff target state"};
inline constexpr ContextMessage<Area> deserializing_eligible_link_state{"deserializing eligible link state"};
inline constexpr ContextMessage<Area> deserializing_link_merge_state{"deserializing link merge state"};
inline constexpr ContextMessage<Area> deserializing_link_state{"deserializing link state"};
inline constexpr ContextMessage<Area> deserializing_local_latest_state{"deserializing local latest state"};
inline constexpr ContextMessage<Area> deserializing_merge_revision_state{"deserializing merge revision state"};
inline constexpr ContextMessage<Area> deserializing_metadata{"deserializing metadata"};
inline constexpr ContextMessage<Area> deserializing_remote_latest_state{"deserializing remote latest state"};
inline constexpr ContextMessage<Area> deserializing_resumed_link_state{"deserializing resumed link state"};
inline constexpr ContextMessage<Area> deserializing_source_revision_metadata{"deserializing source revision metadata"};
inline constexpr ContextMessage<Area> deserializing_staged_state{"deserializing staged state"};
inline constexpr ContextMessage<Area> deserializing_target_state_for_staging{"deserializing target state for staging"};
// Starts with "Failed to" where the neighbours name the running step. The wording is part of what
// is shown, so it is not to be adapted to theirs.
inline constexpr ContextMessage<Area> failed_to_deserialize_revision_state{"Failed to deserialize revision state"};
// The link that was not found, as text.
inline constexpr ContextTemplate<Area, 1> link_not_found{"link not found: {}"};
inline constexpr ContextMessage<Area> listing_links{"listing links"};
inline constexpr ContextMessage<Area> listing_staged_links{"listing staged links"};
inline constexpr ContextMessage<Area> listing_the_links_of_the_merge{"listing the links of the merge"};
inline constexpr ContextMessage<Area> loading_current_anchor{"loading current anchor"};
inline constexpr ContextMessage<Area> loading_remote_branch_latest{"loading remote branch latest"};
inline constexpr ContextMessage<Area> locating_divergent_source_revision{"locating divergent source revision"};
// The link being merged.
inline constexpr ContextTemplate<Area, 1> merging_link{"merging link {}"};
inline constexpr ContextMessage<Area> resolving_link_mount_path{"resolving link mount path"};
inline constexpr ContextMessage<Area> resolving_link_node_path{"resolving link node path"};
inline constexpr ContextMessage<Area> resolving_staged_link_node_path{"resolving staged link node path"};
inline constexpr ContextMessage<Area> resolving_the_path_a_conflicted_link_exposes{
    "resolving the path a conflicted link exposes"};
inline constexpr ContextMessage<Area> resolving_the_path_the_link_exposes{"resolving the path the link exposes"};
// diff3 is a three-way comparison: two changed versions of a text are set against their common
// base.
inline constexpr ContextMessage<Area> running_diff3_for_merge{"running diff3 for merge"};
// Combines the subjects of `serializing_checkpoint_state` and `serializing_link_merge_state`. The
// three share one type, so picking the right one is left to the call site.
inline constexpr ContextMessage<Area> serializing_checkpoint_link_merge_state{
    "serializing checkpoint link merge state"};
inline constexpr ContextMessage<Area> serializing_checkpoint_state{"serializing checkpoint state"};
inline constexpr ContextMessage<Area> serializing_conflict_state{"serializing conflict state"};
inline constexpr ContextMessage<Area> serializing_inherited_revision_metadata{
    "serializing inherited revision metadata"};
inline constexpr ContextMessage<Area> serializing_link_merge_state{"serializing link merge state"};
inline constexpr ContextMessage<Area> serializing_link_state{"serializing link state"};
inline constexpr ContextMessage<Area> serializing_metadata{"serializing metadata"};
inline constexpr ContextMessage<Area> serializing_staged_state{"serializing staged state"};
inline constexpr ContextMessage<Area> setting_cherry_picked_from_metadata{"setting cherry-picked-from metadata"};
inline constexpr ContextMessage<Area> setting_merged_by_metadata{"setting merged-by metadata"};
inline constexpr ContextMessage<Area> setting_metadata_branch{"setting metadata branch"};
inline constexpr ContextMessage<Area> setting_reverted_from_metadata{"setting reverted-from metadata"};
// The link, as text.
inline constexpr ContextTemplate<Area, 1> staging_conflict_link_pin_for{"staging conflict link pin for {}"};
// The link, as text.
inline constexpr ContextTemplate<Area, 1> staging_link_pin_for{"staging link pin for {}"};
inline constexpr ContextMessage<Area> staging_the_deletion_of_the_directories_a_deletion_empties{
    "staging the deletion of the directories a deletion empties"};
// The checkpoint, conflict and staged anchors have separate messages, so the text tells which
// write failed.
inline constexpr ContextMessage<Area> storing_checkpoint_anchor{"storing checkpoint anchor"};
inline constexpr ContextMessage<Area> storing_conflict_anchor{"storing conflict anchor"};
inline constexpr ContextMessage<Area> storing_merge_dirty_tracking_carry{"storing merge dirty-tracking carry"};
inline constexpr ContextMessage<Area> storing_staged_anchor{"storing staged anchor"};
inline constexpr ContextMessage<Area> updating_link_pin{"updating link pin"};
inline constexpr ContextMessage<Area> validating_link_message_paths{"validating link message paths"};
}  // namespace revision_branch_merge

// vossel-revision/src/branch/push
namespace revision_branch_push {
// Permits `PushError` alone, so a merge step started from push code that converts into
// `MergeError` needs a message of `revision_branch_merge`.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/branch/push";
  static constexpr std::string_view target_names = "PushError";
  using targets = TargetSets<PushError>;
};
inline constexpr ContextMessage<Area> acquiring_remote{"acquiring remote"};
inline constexpr ContextMessage<Area> collecting_the_line_of_a_linked_revision{
    "collecting the line of a linked revision"};
inline constexpr ContextMessage<Area> deserializing_branch_point_state{"deserializing branch point state"};
// "Current latest" and "current" are different texts for different steps:
// `deserializing_current_state` and its variant for links do not speak of a latest revision.
inline constexpr ContextMessage<Area> deserializing_current_latest_state{"deserializing current latest state"};
inline constexpr ContextMessage<Area> deserializing_current_state{"deserializing current state"};
inline constexpr ContextMessage<Area> deserializing_current_state_for_links{"deserializing current state for links"};
inline constexpr ContextMessage<Area> deserializing_divergent_revision_state{"deserializing divergent revision state"};
inline constexpr ContextMessage<Area> deserializing_linked_revision_state{"deserializing linked revision state"};
inline constexpr ContextMessage<Area> deserializing_merged_line_state{"deserializing merged line state"};
inline constexpr ContextMessage<Area> deserializing_parent_state{"deserializing parent state"};
inline constexpr ContextMessage<Area> deserializing_revision_state{"deserializing revision state"};
inline constexpr ContextMessage<Area> placing_a_linked_revision_against_its_branch{
    "placing a linked revision against its branch"};
inline constexpr ContextMessage<Area> reconciling_branch_history{"reconciling branch history"};
inline constexpr ContextMessage<Area> reconciling_divergent_history{"reconciling divergent history"};
inline constexpr ContextMessage<Area> setting_new_latest_revision_for_branch{"setting new latest revision for branch"};
}  // namespace revision_branch_push

// vossel-revision/src/branch/reset
namespace revision_branch_reset {
// Shares several names with the create and merge areas, such as `loading_current_anchor`. The
// target set is what separates them: these permit only `BranchResetError`.
struct Area {
  static constexpr std::string_view path = "vossel-revision/src/branch/reset";
  static constexpr std::string_view target_names = "BranchResetError";
  using targets = TargetSets<BranchResetError>;
};
inline constexpr ContextMessage<Area> checking_staged_nodes{"checking staged nodes"};
inline constexpr ContextMessage<Area> deserializing_revision_state{"deserializing revision state"};
inline constexpr ContextMessage<Area> deserializing_staged_state{"deserializing staged state"};
inline constexpr ContextMessage<Area> loading_branch_metadata{"loading branch metadata"};
inline constexpr ContextMessage<Area> loading_current_anchor{"loading current anchor"};
// Replacing, unlike `resolving_revision` below, which is plain. The file history area has the same
// name and text as a plain message, so copying a call from there changes how the error is treated.
inline constexpr ReplacingMessage<Area> resolving_branch{"resolving branch"};
inline constexpr ContextMessage<Area> resolving_revision{"resolving revision"};
inline constexpr ContextMessage<Area> storing_current_anchor{"storing current anchor"};
inline constexpr ContextMessage<Area> storing_new_latest_revision_for_branch{"storing new latest revision for branch"};
inline constexpr ContextMessage<Area> syncing_to_given_revision{"syncing to given revision"};
}  // namespace revision_branch_reset
}  // namespace vossel::error_set::context
