// The command table: every command the front end may invoke, with its
// mode, the arguments its wrapper reads (in reading order) and the shared
// states it takes. Kept in byte order of the names for the look-up.
#include "tw2/dispatch/command_table.hpp"

#include "tw2/dispatch/arg_records.hpp"

namespace tw2::dispatch {
namespace {

using enum ArgType;
using enum StateKind;
using enum ImplicitKind;

// A command has up to two arrays: a_ for the arguments the front end sends and s_ for what the
// call is given besides. In an ArgDecl the first member is the key as the front end spells it, the
// flag is true for an optional argument, and the third is the expected type. Here projectId must
// be sent, while probePaths and repo may be left out. C++ has no arrays of zero elements, so a
// command with nothing to list has no array and its table entry holds {} instead.
constexpr ArgDecl a_abort_in_progress[] = {{"projectId", false, ProjectId}, {"probePaths", true, TextList}, {"repo", true, Text}};
// The kinds come from two enums, StateKind and ImplicitKind, both opened with using enum, so one
// list can mix them without qualifiers. ArgType is opened in the same scope, so the enumerator
// names of all three must stay distinct: a name present in two of them would no longer compile
// here.
constexpr ImplicitArg s_abort_in_progress[] = {AppState, CallingWindow, AppHandle};
// All four arguments are required, download included, so a caller that does not want the download
// has to send false rather than drop the key.
constexpr ArgDecl a_add_submodule[] = {{"projectId", false, ProjectId}, {"url", false, Text}, {"path", false, Text}, {"download", false, Bool}};
constexpr ImplicitArg s_add_submodule[] = {AppState};
constexpr ArgDecl a_attach_branch[] = {{"projectId", false, ProjectId}, {"branch", false, Text}, {"repo", true, Text}};
constexpr ImplicitArg s_attach_branch[] = {AppState, Telemetry, CallingWindow};
// The one required Text is followed by three values declared Any, for which the table names no
// narrower type. There is no s_ array for this command: its entry passes {} and it runs without
// any shared state.
constexpr ArgDecl a_audio_peaks[] = {{"absPath", false, Text}, {"startS", false, Any}, {"endS", false, Any}, {"buckets", false, Any}};
// The path is declared Any in the four cad_ commands, while the other commands that take a path
// key declare it Text. Keep the two apart when copying a declaration from one group to the other.
constexpr ArgDecl a_cad_geometry[] = {{"sceneKey", false, Text}, {"path", false, Any}};
constexpr ImplicitArg s_cad_geometry[] = {AppState};
// Opening takes the path alone, with no sceneKey; cad_geometry and cad_render_view require both a
// key and a path. The force flag is optional here, unlike in delete_branch, spine_prepare and
// video_prepare, where it must be sent.
constexpr ArgDecl a_cad_open[] = {{"path", false, Any}, {"force", true, Bool}};
constexpr ImplicitArg s_cad_open[] = {AppState};
// Two key and path pairs, old before new, and all four values are required. A change with just one
// side therefore cannot be expressed by leaving keys out.
constexpr ArgDecl a_cad_open_changes[] = {{"oldKey", false, Text}, {"oldPath", false, Any}, {"newKey", false, Text}, {"newPath", false, Any}};
constexpr ImplicitArg s_cad_open_changes[] = {AppState};
// All seven arguments are required. The view, the two sizes and the pixel ratio are Any, so the
// declared types alone tell nothing about their range or form; only sceneKey and caller are pinned
// to Text.
constexpr ArgDecl a_cad_render_view[] = {{"sceneKey", false, Text}, {"path", false, Any}, {"view", false, Any}, {"width", false, Any}, {"height", false, Any}, {"pixelRatio", false, Any}, {"caller", false, Text}};
constexpr ImplicitArg s_cad_render_view[] = {AppState};
// Takes the same projectId and path that get_file_history requires, so a prefetch is named by its
// file and not by a request id. Its entry uses Mode::CallingThread while get_file_history is
// Mode::Spawned, which means the cancel does not wait for a spawned task of its own.
constexpr ArgDecl a_cancel_file_history_prefetch[] = {{"projectId", false, ProjectId}, {"path", false, Text}};
constexpr ImplicitArg s_cancel_file_history_prefetch[] = {AppState};
constexpr ImplicitArg s_cancel_metadata_resolver[] = {AppState};
// ProjectId is used here for the id of an operation. The type describes the form of the value and
// not what it identifies: workspaceId, requestId and the handle of import_drop_close are declared
// with it too.
constexpr ArgDecl a_cancel_operation[] = {{"id", false, ProjectId}};
constexpr ImplicitArg s_cancel_operation[] = {AppState};
// Capture is the state shared by the four capture commands: cancel_region_capture,
// finish_region_capture, start_picture_capture and start_region_capture. Of these, only
// finish_region_capture takes AppState as well.
constexpr ImplicitArg s_cancel_region_capture[] = {Capture};
constexpr ArgDecl a_checkout_branch[] = {{"projectId", false, ProjectId}, {"name", false, Text}, {"repo", true, Text}};
// These are the same four kinds that commit takes, but with AppHandle in front. The order differs
// from command to command, so a list should be taken from its own command and not from a
// neighbour.
constexpr ImplicitArg s_checkout_branch[] = {AppHandle, AppState, Telemetry, CallingWindow};
// The skipConfirm flag is optional in each command that has it: this one, revert_files,
// revert_repositories and undo_commits. A front end that never sends it still makes a valid call.
constexpr ArgDecl a_checkout_commit[] = {{"projectId", false, ProjectId}, {"commitId", false, Text}, {"skipConfirm", true, Bool}, {"repo", true, Text}};
constexpr ImplicitArg s_checkout_commit[] = {AppState};
// The list of the other stash commands with paths added after index. The index is required even
// when the optional stashId is sent, so the id can accompany the position but never replace it.
constexpr ArgDecl a_checkout_stash_files[] = {{"projectId", false, ProjectId}, {"index", false, Any}, {"paths", false, TextList}, {"repo", true, Text}, {"stashId", true, Text}};
constexpr ImplicitArg s_checkout_stash_files[] = {AppState, AppHandle, CallingWindow};
constexpr ArgDecl a_checkout_submodule_folder[] = {{"projectId", false, ProjectId}, {"path", false, Text}};
constexpr ImplicitArg s_checkout_submodule_folder[] = {AppState};
// Works on a bare path: no projectId is read and the entry passes {} for the states, so nothing in
// the declaration ties the path to a project.
constexpr ArgDecl a_clear_file_write_protection[] = {{"path", false, Text}};
constexpr ArgDecl a_clear_submodule_folder[] = {{"projectId", false, ProjectId}, {"path", false, Text}};
constexpr ImplicitArg s_clear_submodule_folder[] = {AppState};
// The selection is Any here and in sync, whereas vossel_submit declares an argument of the same
// name as Record with its own function. The first seven arguments of sync are these seven in the
// same order, so a change to one list usually concerns the other.
constexpr ArgDecl a_commit[] = {{"projectId", false, ProjectId}, {"message", false, Text}, {"selection", false, Any}, {"ignoreAccept", true, TextList}, {"ignoreDecline", true, TextList}, {"repo", true, Text}, {"takeVersions", true, Bool}};
constexpr ImplicitArg s_commit[] = {AppState, AppHandle, Telemetry, CallingWindow};
constexpr ArgDecl a_commit_ignore_preflight[] = {{"projectId", false, ProjectId}, {"repo", true, Text}};
constexpr ImplicitArg s_commit_ignore_preflight[] = {AppState};
// The form for several repositories: sections replaces the single selection of commit, and
// pageRepo replaces repo. A Record argument carries a fourth member, the function that belongs to
// its record shape; repo_selections_fault is shared with stash_save_repositories and
// sync_repositories, so changing that function affects all three.
constexpr ArgDecl a_commit_repositories[] = {{"projectId", false, ProjectId}, {"pageRepo", true, Text}, {"message", false, Text}, {"sections", false, Record, repo_selections_fault}, {"ignoreAccept", true, TextList}, {"ignoreDecline", true, TextList}, {"takeVersions", true, Bool}};
// Shorter than the list of commit: neither CallingWindow nor AppHandle is supplied, so code moved
// over from the single-repository command cannot count on having them.
constexpr ImplicitArg s_commit_repositories[] = {AppState, Telemetry};
constexpr ArgDecl a_connect_submodule[] = {{"projectId", false, ProjectId}, {"path", false, Text}, {"sparse", true, Bool}};
constexpr ImplicitArg s_connect_submodule[] = {AppState};
// Arguments and implicit list are both identical to those of abort_in_progress, so the two
// commands can be called with the same payload.
constexpr ArgDecl a_continue_in_progress[] = {{"projectId", false, ProjectId}, {"probePaths", true, TextList}, {"repo", true, Text}};
constexpr ImplicitArg s_continue_in_progress[] = {AppState, CallingWindow, AppHandle};
// Here checkout is required although it stands between optional arguments, and startPoint before
// it may be left out. Arguments are matched by key, so position in this list says nothing about
// which ones may be absent.
constexpr ArgDecl a_create_branch[] = {{"projectId", false, ProjectId}, {"name", false, Text}, {"startPoint", true, Text}, {"checkout", false, Bool}, {"repo", true, Text}, {"partOfBase", true, Bool}, {"publish", true, Bool}};
constexpr ImplicitArg s_create_branch[] = {AppHandle, AppState, Telemetry, CallingWindow};
// A reduced create_branch: no startPoint, checkout, partOfBase or publish. Code that needs any of
// those has to call the other command, since this one does not declare them.
constexpr ArgDecl a_create_branch_here[] = {{"projectId", false, ProjectId}, {"name", false, Text}, {"repo", true, Text}};
constexpr ImplicitArg s_create_branch_here[] = {AppHandle, AppState};
// Only name and path are required out of nine arguments; the smallest valid call sends just those
// two. The workspaceId is a ProjectId in form, and vcs is Any, so its permitted values are not
// visible from this table.
constexpr ArgDecl a_create_project[] = {{"name", false, Text}, {"remoteUrl", true, Text}, {"serverUrl", true, Text}, {"path", false, Text}, {"sparse", true, Bool}, {"connectSubmodules", true, Bool}, {"vcs", true, Any}, {"workspaceId", true, ProjectId}, {"provisionVossel", true, Bool}};
// The longest implicit list in the table, with five kinds. VosselAuth is taken by just four other
// commands: preflight_vossel_clone, reclone_project_folder, vossel_clone_repo and
// vossel_needs_login.
constexpr ImplicitArg s_create_project[] = {AppState, VosselAuth, Telemetry, AppHandle, CallingWindow};
constexpr ArgDecl a_create_tag[] = {{"projectId", false, ProjectId}, {"name", false, Text}, {"commitId", false, Text}, {"repo", true, Text}};
constexpr ImplicitArg s_create_tag[] = {AppState, CallingWindow};
// Because force is required, each caller has to say outright whether the deletion is forced; a
// call without the key does not fall back to an unforced one by declaration.
constexpr ArgDecl a_delete_branch[] = {{"projectId", false, ProjectId}, {"name", false, Text}, {"force", false, Bool}, {"repo", true, Text}};
constexpr ImplicitArg s_delete_branch[] = {AppState, AppHandle};
constexpr ArgDecl a_delete_kept_submodule_folder[] = {{"projectId", false, ProjectId}, {"path", false, Text}};
constexpr ImplicitArg s_delete_kept_submodule_folder[] = {AppState};
constexpr ArgDecl a_delete_project[] = {{"projectId", false, ProjectId}};
constexpr ImplicitArg s_delete_project[] = {AppState, AppHandle};
constexpr ArgDecl a_delete_tag[] = {{"projectId", false, ProjectId}, {"name", false, Text}, {"repo", true, Text}};
constexpr ImplicitArg s_delete_tag[] = {AppState, CallingWindow};
// No projectId goes with the path and no shared state is taken, which also holds for
// read_external_file_text. Neither command can look up a project from what it is given.
constexpr ArgDecl a_describe_external_file[] = {{"path", false, Text}};
constexpr ArgDecl a_detach_branch[] = {{"projectId", false, ProjectId}, {"repo", true, Text}};
constexpr ImplicitArg s_detach_branch[] = {AppState, CallingWindow};
// Needs only a path, since it can be asked about a folder before any project exists for it: there
// is no projectId to send and the entry passes {} for the states.
constexpr ArgDecl a_detect_local_repo[] = {{"path", false, Text}};
constexpr ArgDecl a_disable_sparse[] = {{"projectId", false, ProjectId}};
constexpr ImplicitArg s_disable_sparse[] = {AppState};
constexpr ArgDecl a_disconnect_submodule[] = {{"projectId", false, ProjectId}, {"path", false, Text}};
constexpr ImplicitArg s_disconnect_submodule[] = {AppState};
constexpr ArgDecl a_dissolve_commits[] = {{"projectId", false, ProjectId}, {"commitIds", false, TextList}, {"repo", true, Text}};
constexpr ImplicitArg s_dissolve_commits[] = {AppState};
// PathList is used for paths here, in make_sparse and in include_dropped_paths; the other commands
// that take several paths declare TextList. The two are separate types, so choose the one the
// command's own wrapper reads.
constexpr ArgDecl a_download[] = {{"projectId", false, ProjectId}, {"paths", false, PathList}, {"options", false, Any}};
constexpr ImplicitArg s_download[] = {AppState};
// The cachedOnly flag must be sent with either value. The revision is plain Text under the key
// rev, while other commands use commitId, commitSha or mergeSha; the keys are not interchangeable.
constexpr ArgDecl a_extract_media_at_rev[] = {{"projectId", false, ProjectId}, {"relPath", false, Text}, {"rev", false, Text}, {"cachedOnly", false, Bool}};
constexpr ImplicitArg s_extract_media_at_rev[] = {AppState};
// The implicit list for this command, s_fetch, stands near the end of the declarations instead of
// next to this array. Both only have to be declared before kCommands refers to them.
constexpr ArgDecl a_fetch[] = {{"projectId", false, ProjectId}, {"repo", true, Text}};
constexpr ArgDecl a_finalize_if_resolved[] = {{"projectId", false, ProjectId}, {"repo", true, Text}};
constexpr ImplicitArg s_finalize_if_resolved[] = {AppState};
// Both values are Any. The selection here belongs to the capture and is unrelated to the file
// selections that commit, sync or revert_files read under the same key.
constexpr ArgDecl a_finish_region_capture[] = {{"monitor", false, Any}, {"selection", false, Any}};
constexpr ImplicitArg s_finish_region_capture[] = {Capture, AppState};
constexpr ImplicitArg s_get_application_settings[] = {AppState};
// One of fourteen commands with Mode::CallingThread. Those run on the thread that makes the call,
// so work added to them holds that thread up; something slow belongs under Mode::Spawned.
constexpr ImplicitArg s_get_background_status[] = {AppHandle, Background};
constexpr ArgDecl a_get_branch_delete_sides[] = {{"projectId", false, ProjectId}, {"name", false, Text}, {"repo", true, Text}};
constexpr ImplicitArg s_get_branch_delete_sides[] = {AppState};
// All eleven arguments are required, the filter and both sort pairs included, in contrast to the
// optional paging arguments of get_changed_file_entries. Folders and files have separate sort
// keys. The offset and limit are UInt, where the changed-file lists use USize and the timeline
// uses U32.
constexpr ArgDecl a_get_browser_page[] = {{"projectId", false, ProjectId}, {"path", false, Text}, {"drillDown", false, Bool}, {"folderSortField", false, Text}, {"folderSortDirection", false, Text}, {"fileSortField", false, Text}, {"fileSortDirection", false, Text}, {"filterText", false, Text}, {"hideHidden", false, Bool}, {"offset", false, UInt}, {"limit", false, UInt}};
constexpr ImplicitArg s_get_browser_page[] = {AppState};
// The run filterText, sortField, sortDirection, offset, limit, repo is the same in
// get_commit_files and get_multi_commit_files. All six are optional, so projectId alone is a valid
// call. Keep the three lists in step if a paging or sorting argument is added.
constexpr ArgDecl a_get_changed_file_entries[] = {{"projectId", false, ProjectId}, {"filterText", true, Text}, {"sortField", true, Text}, {"sortDirection", true, Text}, {"offset", true, USize}, {"limit", true, USize}, {"repo", true, Text}};
constexpr ImplicitArg s_get_changed_file_entries[] = {AppState};
// The folderPath is required even for the top of the tree, so the key has to be present in each
// call. It is get_commit_file_tree without the commitId.
constexpr ArgDecl a_get_changed_file_tree[] = {{"projectId", false, ProjectId}, {"folderPath", false, Text}, {"repo", true, Text}};
constexpr ImplicitArg s_get_changed_file_tree[] = {AppState};
constexpr ArgDecl a_get_changed_line_stats[] = {{"projectId", false, ProjectId}, {"repo", true, Text}};
constexpr ImplicitArg s_get_changed_line_stats[] = {AppState};
// The optional text here has the key filter, while the paged file lists call theirs filterText.
// Sending the wrong one of the two means the filter the command declares is not set.
constexpr ArgDecl a_get_changed_paths[] = {{"projectId", false, ProjectId}, {"filter", true, Text}, {"repo", true, Text}};
constexpr ImplicitArg s_get_changed_paths[] = {AppState};
constexpr ArgDecl a_get_changed_paths_in_folder[] = {{"projectId", false, ProjectId}, {"folderPath", false, Text}, {"repo", true, Text}};
constexpr ImplicitArg s_get_changed_paths_in_folder[] = {AppState};
constexpr ArgDecl a_get_commit_file_tree[] = {{"projectId", false, ProjectId}, {"commitId", false, Text}, {"folderPath", false, Text}, {"repo", true, Text}};
constexpr ImplicitArg s_get_commit_file_tree[] = {AppState};
// The list of get_changed_file_entries with a required commitId put in after projectId. The plural
// form, get_multi_commit_files, differs only in taking commitIds as a TextList.
constexpr ArgDecl a_get_commit_files[] = {{"projectId", false, ProjectId}, {"commitId", false, Text}, {"filterText", true, Text}, {"sortField", true, Text}, {"sortDirection", true, Text}, {"offset", true, USize}, {"limit", true, USize}, {"repo", true, Text}};
constexpr ImplicitArg s_get_commit_files[] = {AppState};
constexpr ArgDecl a_get_commit_info[] = {{"projectId", false, ProjectId}, {"rev", false, Text}, {"repo", true, Text}};
constexpr ImplicitArg s_get_commit_info[] = {AppState};
// The commit goes under commitSha here and in get_merge_source_branch, not commitId as in the file
// lists. Both commitSha and branchRef are required, because an offset needs a commit and a branch
// to count along.
constexpr ArgDecl a_get_commit_offset[] = {{"projectId", false, ProjectId}, {"commitSha", false, Text}, {"branchRef", false, Text}, {"repo", true, Text}};
constexpr ImplicitArg s_get_commit_offset[] = {AppState};
// Of the six arguments only projectId and checked are required, and checked is Any. The flags
// take, pageStuck and pushesFirst are optional, so a caller that knows nothing about them can
// still ask for a plan.
constexpr ArgDecl a_get_commit_plan[] = {{"projectId", false, ProjectId}, {"pageRepo", true, Text}, {"checked", false, Any}, {"take", true, Bool}, {"pageStuck", true, Bool}, {"pushesFirst", true, Bool}};
constexpr ImplicitArg s_get_commit_plan[] = {AppState};
// The required since follows the optional repo. A call such as projectId plus since is complete,
// as the arguments are found by key and not by position.
constexpr ArgDecl a_get_commits_since[] = {{"projectId", false, ProjectId}, {"repo", true, Text}, {"since", false, Text}};
constexpr ImplicitArg s_get_commits_since[] = {AppState};
constexpr ArgDecl a_get_contributions[] = {{"slot", false, Text}};
constexpr ImplicitArg s_get_contributions[] = {AppState};
// There is no repo argument, in contrast to get_commit_info and resolve_ref, which take a rev too.
// The file is named by project, revision and path alone.
constexpr ArgDecl a_get_file_at_rev[] = {{"projectId", false, ProjectId}, {"rev", false, Text}, {"path", false, Text}};
constexpr ImplicitArg s_get_file_at_rev[] = {AppState};
constexpr ArgDecl a_get_file_entry[] = {{"projectId", false, ProjectId}, {"path", false, Text}};
constexpr ImplicitArg s_get_file_entry[] = {AppState};
// Only projectId and path are required; paging, prefetch and around are optional. The prefetch
// flag is what links this command to cancel_file_history_prefetch, which takes the same project
// and path. Its offset and limit are U32, not the USize of the file lists.
constexpr ArgDecl a_get_file_history[] = {{"projectId", false, ProjectId}, {"path", false, Text}, {"offset", true, U32}, {"limit", true, U32}, {"prefetch", true, Bool}, {"around", true, Text}};
constexpr ImplicitArg s_get_file_history[] = {AppState};
constexpr ArgDecl a_get_folder_children[] = {{"projectId", false, ProjectId}, {"path", false, Text}};
constexpr ImplicitArg s_get_folder_children[] = {AppState};
// The key selected is required and holds a list, so a single commit still has to be sent as a list
// with one element.
constexpr ArgDecl a_get_history_actions[] = {{"projectId", false, ProjectId}, {"repo", true, Text}, {"selected", false, TextList}};
constexpr ImplicitArg s_get_history_actions[] = {AppState};
constexpr ArgDecl a_get_keep_locks[] = {{"projectId", false, ProjectId}};
constexpr ImplicitArg s_get_keep_locks[] = {AppState};
constexpr ArgDecl a_get_lane_sets[] = {{"projectId", false, ProjectId}, {"repo", true, Text}};
constexpr ImplicitArg s_get_lane_sets[] = {AppState};
// The merge is named by mergeSha, a key no other command declares. The skip and limit pair is U32
// and optional, as in get_parent_lane and get_timeline_section.
constexpr ArgDecl a_get_merge_commits[] = {{"projectId", false, ProjectId}, {"mergeSha", false, Text}, {"skip", true, U32}, {"limit", true, U32}, {"repo", true, Text}};
constexpr ImplicitArg s_get_merge_commits[] = {AppState};
constexpr ArgDecl a_get_merge_preview[] = {{"projectId", false, ProjectId}, {"source", false, Text}, {"repo", true, Text}};
constexpr ImplicitArg s_get_merge_preview[] = {AppState};
constexpr ArgDecl a_get_merge_source_branch[] = {{"projectId", false, ProjectId}, {"commitSha", false, Text}, {"repo", true, Text}};
constexpr ImplicitArg s_get_merge_source_branch[] = {AppState};
constexpr ArgDecl a_get_multi_commit_file_tree[] = {{"projectId", false, ProjectId}, {"commitIds", false, TextList}, {"folderPath", false, Text}, {"repo", true, Text}};
constexpr ImplicitArg s_get_multi_commit_file_tree[] = {AppState};
constexpr ArgDecl a_get_multi_commit_files[] = {{"projectId", false, ProjectId}, {"commitIds", false, TextList}, {"filterText", true, Text}, {"sortField", true, Text}, {"sortDirection", true, Text}, {"offset", true, USize}, {"limit", true, USize}, {"repo", true, Text}};
constexpr ImplicitArg s_get_multi_commit_files[] = {AppState};
// Matches get_timeline_section except for the required section argument, so the front end can page
// through both with the same filter, skip and limit values.
constexpr ArgDecl a_get_parent_lane[] = {{"projectId", false, ProjectId}, {"filter", true, Text}, {"skip", true, U32}, {"limit", true, U32}, {"repo", true, Text}};
constexpr ImplicitArg s_get_parent_lane[] = {AppState};
constexpr ArgDecl a_get_project_settings[] = {{"projectId", false, ProjectId}};
constexpr ImplicitArg s_get_project_settings[] = {AppState};
constexpr ArgDecl a_get_pull_state[] = {{"projectId", false, ProjectId}, {"repo", true, Text}};
constexpr ImplicitArg s_get_pull_state[] = {AppState};
constexpr ArgDecl a_get_repo_info[] = {{"projectId", false, ProjectId}, {"repo", true, Text}};
constexpr ImplicitArg s_get_repo_info[] = {AppState};
constexpr ArgDecl a_get_repo_rows[] = {{"projectId", false, ProjectId}};
constexpr ImplicitArg s_get_repo_rows[] = {AppState};
constexpr ArgDecl a_get_sparse_state[] = {{"projectId", false, ProjectId}, {"repo", true, Text}};
constexpr ImplicitArg s_get_sparse_state[] = {AppState};
// This list of project, index, repo and stashId is shared with stash_apply, stash_drop and
// stash_pop. In git an index is a position that shifts when another stash is added or dropped, so
// the same index can mean a different stash later; stashId is the optional value that can be sent
// along with it.
constexpr ArgDecl a_get_stash_files[] = {{"projectId", false, ProjectId}, {"index", false, Any}, {"repo", true, Text}, {"stashId", true, Text}};
constexpr ImplicitArg s_get_stash_files[] = {AppState};
// Both from and to are optional and independent of each other in the declaration, so a call with
// just one of them is accepted as far as this table goes.
constexpr ArgDecl a_get_submodule_card[] = {{"projectId", false, ProjectId}, {"path", false, Text}, {"from", true, Text}, {"to", true, Text}};
constexpr ImplicitArg s_get_submodule_card[] = {AppState};
constexpr ArgDecl a_get_submodule_pointer_counts[] = {{"projectId", false, ProjectId}, {"commitId", false, Text}, {"repo", true, Text}};
constexpr ImplicitArg s_get_submodule_pointer_counts[] = {AppState};
// Takes skip but no limit, so the caller can choose where to start and not how many commits to ask
// for. Use get_timeline_section when the amount matters.
constexpr ArgDecl a_get_timeline_commits[] = {{"projectId", false, ProjectId}, {"skip", true, U32}, {"repo", true, Text}};
constexpr ImplicitArg s_get_timeline_commits[] = {AppState};
constexpr ArgDecl a_get_timeline_section[] = {{"projectId", false, ProjectId}, {"section", false, Any}, {"filter", true, Text}, {"skip", true, U32}, {"limit", true, U32}, {"repo", true, Text}};
constexpr ImplicitArg s_get_timeline_section[] = {AppState};
constexpr ArgDecl a_get_timeline_snapshot[] = {{"projectId", false, ProjectId}, {"repo", true, Text}};
constexpr ImplicitArg s_get_timeline_snapshot[] = {AppState};
constexpr ImplicitArg s_get_user_settings[] = {AppState};
// Takes VideoServer alone, without AppState, and runs with Mode::CallingThread. The command has no
// arguments, hence no a_ array.
constexpr ImplicitArg s_get_video_server[] = {VideoServer};
constexpr ArgDecl a_get_working_copy_file[] = {{"projectId", false, ProjectId}, {"path", false, Text}};
constexpr ImplicitArg s_get_working_copy_file[] = {AppState};
// The values go under addresses here and under relPaths in has_pinned_thumbnails. Both are a
// TextList, so mixing up the keys is not visible from the types.
constexpr ArgDecl a_has_explicit_thumbnails[] = {{"projectId", false, ProjectId}, {"addresses", false, TextList}};
constexpr ImplicitArg s_has_explicit_thumbnails[] = {AppState};
constexpr ArgDecl a_has_pinned_thumbnails[] = {{"projectId", false, ProjectId}, {"relPaths", false, TextList}};
constexpr ImplicitArg s_has_pinned_thumbnails[] = {AppState};
// The drop is named by handle and there is no projectId, although the handle has the type
// ProjectId. The discard flag is required, so closing always states whether the content is to be
// dropped.
constexpr ArgDecl a_import_drop_close[] = {{"handle", false, ProjectId}, {"discard", false, Bool}};
constexpr ImplicitArg s_import_drop_close[] = {AppState};
constexpr ArgDecl a_import_drop_mkdir[] = {{"projectId", false, ProjectId}, {"path", false, Text}};
constexpr ImplicitArg s_import_drop_mkdir[] = {AppState};
// The overwrite flag is required: a caller has to decide about existing files before it opens the
// target. The similar import_drop_mkdir takes only the project and the path.
constexpr ArgDecl a_import_drop_open[] = {{"projectId", false, ProjectId}, {"path", false, Text}, {"overwrite", false, Bool}};
constexpr ImplicitArg s_import_drop_open[] = {AppState};
// Takes one folder and a list of names, and not a list of full paths, so a single call covers
// names that belong to one target folder.
constexpr ArgDecl a_import_drop_plan[] = {{"projectId", false, ProjectId}, {"folder", false, Text}, {"names", false, TextList}};
constexpr ImplicitArg s_import_drop_plan[] = {AppState};
constexpr ArgDecl a_import_drop_start[] = {{"projectId", false, ProjectId}, {"title", false, Text}};
// The only import_drop_ command that takes AppHandle besides AppState. The entry of
// import_drop_write, by contrast, has two empty lists and is the one entry in the table whose last
// flag is true, so its input is not described by an a_ array.
constexpr ImplicitArg s_import_drop_start[] = {AppState, AppHandle};
// The isDir value is required but declared Any, while paths is a PathList. The table therefore
// does not tell whether isDir has one value per path; that has to be read from the command itself.
constexpr ArgDecl a_include_dropped_paths[] = {{"projectId", false, ProjectId}, {"paths", false, PathList}, {"isDir", false, Any}};
constexpr ImplicitArg s_include_dropped_paths[] = {AppState, AppHandle};
// The single argument is optional, so a call without any arguments is valid. The matching setter,
// set_link_submodules, requires its on flag.
constexpr ArgDecl a_init_link_submodules[] = {{"imported", true, Bool}};
constexpr ImplicitArg s_init_link_submodules[] = {AppState};
constexpr ArgDecl a_is_snapshot_loaded[] = {{"projectId", false, ProjectId}};
constexpr ImplicitArg s_is_snapshot_loaded[] = {AppState};
constexpr ArgDecl a_lfs_files_in_unpushed_commits[] = {{"projectId", false, ProjectId}, {"oids", false, TextList}, {"repo", true, Text}};
constexpr ImplicitArg s_lfs_files_in_unpushed_commits[] = {AppState};
constexpr ArgDecl a_list_attach_candidates[] = {{"projectId", false, ProjectId}, {"repo", true, Text}};
constexpr ImplicitArg s_list_attach_candidates[] = {AppState, CallingWindow};
constexpr ArgDecl a_list_branches[] = {{"projectId", false, ProjectId}, {"repo", true, Text}};
constexpr ImplicitArg s_list_branches[] = {AppState};
constexpr ImplicitArg s_list_operations[] = {AppState};
constexpr ArgDecl a_list_project_stashes[] = {{"projectId", false, ProjectId}};
constexpr ImplicitArg s_list_project_stashes[] = {AppState};
constexpr ImplicitArg s_list_projects[] = {AppState};
constexpr ArgDecl a_list_submodules[] = {{"projectId", false, ProjectId}};
constexpr ImplicitArg s_list_submodules[] = {AppState};
constexpr ImplicitArg s_list_workspace_projects[] = {AppState};
// The three list_workspace_settings_ commands take a workspaceId and nothing else. It has the type
// ProjectId, so a project's id would have the right form as well; the key is the only thing that
// tells them apart.
constexpr ArgDecl a_list_workspace_settings_members[] = {{"workspaceId", false, ProjectId}};
constexpr ImplicitArg s_list_workspace_settings_members[] = {AppState};
constexpr ArgDecl a_list_workspace_settings_projects[] = {{"workspaceId", false, ProjectId}};
constexpr ImplicitArg s_list_workspace_settings_projects[] = {AppState};
constexpr ArgDecl a_list_workspace_settings_roles[] = {{"workspaceId", false, ProjectId}};
constexpr ImplicitArg s_list_workspace_settings_roles[] = {AppState};
// The file goes under filename here, not path or relPath. There is no repo argument, and sides is
// Any.
constexpr ArgDecl a_load_diff_content[] = {{"projectId", false, ProjectId}, {"filename", false, Text}, {"sides", false, Any}};
constexpr ImplicitArg s_load_diff_content[] = {AppState, CallingWindow};
// LogBus is taken by this command and log_snapshot only. The other two log commands, log_frontend
// and log_subscribe, declare no state at all and have {} in their entries.
constexpr ImplicitArg s_log_clear[] = {LogBus};
// The detail is the only optional part. The level is plain Text, so the table does not restrict it
// to known levels. The command runs with Mode::CallingThread, which fits a call that may come
// often and should stay cheap.
constexpr ArgDecl a_log_frontend[] = {{"level", false, Text}, {"scope", false, Text}, {"message", false, Text}, {"detail", true, Text}};
constexpr ImplicitArg s_log_snapshot[] = {LogBus};
// Channel is an argument type of its own, used by this command, request_thumbnails and
// terminal_open. The front end sends it like other arguments and under the key channel, so it
// belongs in the a_ array and not among the implicit ones.
constexpr ArgDecl a_log_subscribe[] = {{"channel", false, Channel}};
constexpr ArgDecl a_make_sparse[] = {{"projectId", false, ProjectId}, {"paths", false, PathList}, {"options", false, Any}};
constexpr ImplicitArg s_make_sparse[] = {AppState};
// The optional blobsByPath goes with the required paths list, as it does in take_side. The
// merge_store_record_resolved command works on one path and requires its blobs instead.
constexpr ArgDecl a_mark_unresolved[] = {{"projectId", false, ProjectId}, {"paths", false, TextList}, {"blobsByPath", true, Any}, {"repo", true, Text}};
constexpr ImplicitArg s_mark_unresolved[] = {AppState, CallingWindow};
// Despite their names, commitFirst and removeWorktree are optional Text and not Bool, so sending
// true or false does not match the declaration. The strategy is required Text; which words count
// as a strategy is decided by the command and not here.
constexpr ArgDecl a_merge_branch[] = {{"projectId", false, ProjectId}, {"source", false, Text}, {"strategy", false, Text}, {"repo", true, Text}, {"commitFirst", true, Text}, {"removeWorktree", true, Text}};
constexpr ImplicitArg s_merge_branch[] = {AppState, Telemetry, CallingWindow, AppHandle};
// Has the same optional commitFirst as merge_branch and sync, again Text. There is no source
// argument: the caller names only the project and, if needed, the repository.
constexpr ArgDecl a_merge_or_rebase[] = {{"projectId", false, ProjectId}, {"repo", true, Text}, {"commitFirst", true, Text}};
constexpr ImplicitArg s_merge_or_rebase[] = {AppState, AppHandle, Telemetry, CallingWindow};
constexpr ArgDecl a_merge_store_clear[] = {{"projectId", false, ProjectId}, {"repo", true, Text}};
constexpr ImplicitArg s_merge_store_clear[] = {AppState};
// In the merge_store_ commands repo comes straight after projectId, ahead of the required path,
// whereas elsewhere it tends to stand near the end. The blobs are required here;
// merge_store_record_unresolved takes the same list without them.
constexpr ArgDecl a_merge_store_record_resolved[] = {{"projectId", false, ProjectId}, {"repo", true, Text}, {"path", false, Text}, {"blobs", false, Any}};
constexpr ImplicitArg s_merge_store_record_resolved[] = {AppState};
constexpr ArgDecl a_merge_store_record_unresolved[] = {{"projectId", false, ProjectId}, {"repo", true, Text}, {"path", false, Text}};
constexpr ImplicitArg s_merge_store_record_unresolved[] = {AppState};
// The seed is optional and Any, so a plain refresh needs just the projectId. It is the only
// merge_store_ command that takes such a starting value.
constexpr ArgDecl a_merge_store_refresh[] = {{"projectId", false, ProjectId}, {"repo", true, Text}, {"seed", true, Any}};
constexpr ImplicitArg s_merge_store_refresh[] = {AppState};
// The popup id is a U32 and not a ProjectId as in cancel_operation, so ids of popups and of
// operations cannot be passed to each other's commands. The same holds for notice_popup_open.
constexpr ArgDecl a_notice_popup_close[] = {{"id", false, U32}};
constexpr ImplicitArg s_notice_popup_close[] = {NoticePopup};
// The only argument in the table declared Number; the other numeric types used here are all
// integer kinds. A measured height may have a fraction, for instance 120.5, which an integer type
// could not carry.
constexpr ArgDecl a_notice_popup_fit[] = {{"height", false, Number}};
constexpr ImplicitArg s_notice_popup_fit[] = {NoticePopup};
// The list looks its state up itself: an unregistered one is an empty list.
constexpr ImplicitArg s_notice_popup_list[] = {AppHandle};
// Like closing and fitting, opening takes NoticePopup as a declared state. Only the list command
// does without it and takes AppHandle instead.
constexpr ArgDecl a_notice_popup_open[] = {{"id", false, U32}};
constexpr ImplicitArg s_notice_popup_open[] = {NoticePopup};
constexpr ArgDecl a_open_project[] = {{"projectId", false, ProjectId}};
constexpr ImplicitArg s_open_project[] = {AppState, Telemetry};
constexpr ArgDecl a_path_exists[] = {{"projectId", false, ProjectId}, {"path", false, Text}};
constexpr ImplicitArg s_path_exists[] = {AppState};
// ReadySlot is used by this command alone. The install_update command declares neither arguments
// nor states, so it cannot be handed an update by the caller.
constexpr ImplicitArg s_pending_update[] = {ReadySlot};
// The action is a Record with sparse_action_fault, the same pair that sparse_check uses. An action
// accepted by one of them has the right shape for the other too, and a new kind of action has to
// be made known in that one function.
constexpr ArgDecl a_preflight_sparse[] = {{"projectId", false, ProjectId}, {"action", false, Record, sparse_action_fault}};
constexpr ImplicitArg s_preflight_sparse[] = {AppState};
// There is no projectId because this runs for a clone that has no project yet; the states are
// limited to VosselAuth for the same reason. The target is called path here and dest in
// vossel_clone_repo.
constexpr ArgDecl a_preflight_vossel_clone[] = {{"url", false, Text}, {"path", false, Text}};
constexpr ImplicitArg s_preflight_vossel_clone[] = {VosselAuth};
constexpr ArgDecl a_preview_op_finish[] = {{"id", false, ProjectId}};
constexpr ImplicitArg s_preview_op_finish[] = {AppState};
// Only the start names a project. The update and finish commands take just an id, so the front end
// has to keep the id of the operation for as long as it wants to report on it.
constexpr ArgDecl a_preview_op_start[] = {{"projectId", false, ProjectId}, {"title", false, Text}};
constexpr ImplicitArg s_preview_op_start[] = {AppState};
// Both progress and description are optional, so an update can change one without repeating the
// other. The progress is Any, which leaves its scale open in this table.
constexpr ArgDecl a_preview_op_update[] = {{"id", false, ProjectId}, {"progress", true, Any}, {"description", true, Text}};
constexpr ImplicitArg s_preview_op_update[] = {AppState};
// Only projectId is required. The optional keepLocks flag appears in push, push_submodule,
// rename_branch, sync and sync_repositories; commit does not have it.
constexpr ArgDecl a_push[] = {{"projectId", false, ProjectId}, {"setUpstream", true, Bool}, {"branch", true, Text}, {"repo", true, Text}, {"keepLocks", true, Bool}};
constexpr ImplicitArg s_push[] = {AppState, Telemetry};
constexpr ArgDecl a_push_submodule[] = {{"projectId", false, ProjectId}, {"path", false, Text}, {"keepLocks", true, Bool}};
constexpr ImplicitArg s_push_submodule[] = {AppState};
constexpr ArgDecl a_read_external_file_text[] = {{"path", false, Text}};
// The sparse and connectSubmodules flags are the same optional pair that create_project takes. The
// related relink_project_folder has neither and also does without VosselAuth.
constexpr ArgDecl a_reclone_project_folder[] = {{"projectId", false, ProjectId}, {"path", false, Text}, {"sparse", true, Bool}, {"connectSubmodules", true, Bool}};
constexpr ImplicitArg s_reclone_project_folder[] = {AppState, VosselAuth};
constexpr ArgDecl a_refresh_branches[] = {{"projectId", false, ProjectId}, {"repo", true, Text}};
constexpr ImplicitArg s_refresh_branches[] = {AppState, AppHandle};
constexpr ArgDecl a_relink_project_folder[] = {{"projectId", false, ProjectId}, {"path", false, Text}};
constexpr ImplicitArg s_relink_project_folder[] = {AppState};
constexpr ArgDecl a_remote_web_url[] = {{"url", false, Text}};
constexpr ArgDecl a_remove_files_from_unpushed_commits[] = {{"projectId", false, ProjectId}, {"paths", false, TextList}, {"repo", true, Text}};
constexpr ImplicitArg s_remove_files_from_unpushed_commits[] = {AppState};
constexpr ArgDecl a_remove_submodule[] = {{"projectId", false, ProjectId}, {"path", false, Text}};
constexpr ImplicitArg s_remove_submodule[] = {AppState};
constexpr ArgDecl a_remove_worktree[] = {{"projectId", false, ProjectId}, {"path", false, Text}, {"repo", true, Text}};
constexpr ImplicitArg s_remove_worktree[] = {AppState, CallingWindow};
// Here pushToRemote is required and keepLocks optional: a rename must say whether the remote is
// affected, while keeping locks only needs a word when the caller cares about it.
constexpr ArgDecl a_rename_branch[] = {{"projectId", false, ProjectId}, {"oldName", false, Text}, {"newName", false, Text}, {"pushToRemote", false, Bool}, {"repo", true, Text}, {"keepLocks", true, Bool}};
constexpr ImplicitArg s_rename_branch[] = {AppState};
// All seven arguments are required, and the channel comes last in the reading order. The priority
// is the only U8 in the table, so a value such as 300 does not fit. The requests are a Record with
// thumbnail_requests_fault, whereas share_shown_thumbnails declares an argument of that name as
// Any.
constexpr ArgDecl a_request_thumbnails[] = {{"projectId", false, ProjectId}, {"requests", false, Record, thumbnail_requests_fault}, {"resolution", false, Text}, {"caller", false, Text}, {"priority", false, U8}, {"readOnly", false, Bool}, {"channel", false, Channel}};
constexpr ImplicitArg s_request_thumbnails[] = {AppState};
// The resolution is how the conflict is to be settled, while in request_thumbnails the same key is
// about an image. The content is optional, as a resolution that picks an existing side needs no
// text of its own.
constexpr ArgDecl a_resolve_conflict[] = {{"projectId", false, ProjectId}, {"path", false, Text}, {"resolution", false, Text}, {"content", true, Text}};
constexpr ImplicitArg s_resolve_conflict[] = {AppState, AppHandle, Telemetry, CallingWindow};
// The commitId is optional: without it the call names only a project and paths, with it the paths
// belong to a particular commit.
constexpr ArgDecl a_resolve_drag_paths[] = {{"projectId", false, ProjectId}, {"paths", false, TextList}, {"commitId", true, Text}};
constexpr ImplicitArg s_resolve_drag_paths[] = {AppState};
// Both folderPath and entries are optional while the three flags are required. The declaration
// therefore allows a call with neither of the two, with one or with both, and the command has to
// cope with each of these.
constexpr ArgDecl a_resolve_metadata[] = {{"projectId", false, ProjectId}, {"folderPath", true, Text}, {"entries", true, Any}, {"recursive", false, Bool}, {"changesOnly", false, Bool}, {"readOnly", false, Bool}};
constexpr ImplicitArg s_resolve_metadata[] = {AppState};
constexpr ArgDecl a_resolve_ref[] = {{"projectId", false, ProjectId}, {"rev", false, Text}, {"repo", true, Text}};
constexpr ImplicitArg s_resolve_ref[] = {AppState};
// The prompt id is a UInt, unlike the ProjectId used for operations and the U32 used for popups.
// The response is required Text, so even a refusal has to be sent as some text.
constexpr ArgDecl a_respond_to_prompt[] = {{"projectId", false, ProjectId}, {"id", false, UInt}, {"response", false, Text}};
constexpr ImplicitArg s_respond_to_prompt[] = {AppState};
// The mode is a Record checked with restore_mode_fault, shared with restore_file_version; extend
// both commands together when a mode is added. The selection stays Any and has no such function.
constexpr ArgDecl a_restore_commit_files[] = {{"projectId", false, ProjectId}, {"commitId", false, Text}, {"selection", false, Any}, {"mode", false, Record, restore_mode_fault}, {"repo", true, Text}};
constexpr ImplicitArg s_restore_commit_files[] = {AppState, AppHandle, CallingWindow};
// Source and target paths are separate and both required, so restoring a file in place means
// sending the same path twice. In contrast to restore_commit_files there is no repo argument.
constexpr ArgDecl a_restore_file_version[] = {{"projectId", false, ProjectId}, {"commitId", false, Text}, {"sourcePath", false, Text}, {"targetPath", false, Text}, {"mode", false, Record, restore_mode_fault}};
constexpr ImplicitArg s_restore_file_version[] = {AppState, CallingWindow};
// Only projectId and selection are required. The optional skipConfirm and hideVersions are also
// found in revert_repositories, where sections takes the place of selection.
constexpr ArgDecl a_revert_files[] = {{"projectId", false, ProjectId}, {"selection", false, Any}, {"skipConfirm", true, Bool}, {"repo", true, Text}, {"hideVersions", true, Bool}};
constexpr ImplicitArg s_revert_files[] = {AppState, AppHandle, CallingWindow};
// The sections use repo_highlights_fault and not the repo_selections_fault of commit_repositories.
// The same key thus stands for two record shapes, and a payload built for a commit must not be
// reused for a revert.
constexpr ArgDecl a_revert_repositories[] = {{"projectId", false, ProjectId}, {"sections", false, Record, repo_highlights_fault}, {"skipConfirm", true, Bool}, {"hideVersions", true, Bool}};
constexpr ImplicitArg s_revert_repositories[] = {AppState};
constexpr ArgDecl a_save_project_snapshot[] = {{"projectId", false, ProjectId}};
constexpr ImplicitArg s_save_project_snapshot[] = {AppState};
// Both attach flags are required, so the caller has to state for logs and screenshot alike whether
// they go along. Only the email may be left out.
constexpr ArgDecl a_send_feedback[] = {{"subject", false, Text}, {"message", false, Text}, {"email", true, Text}, {"attachLogs", false, Bool}, {"attachScreenshot", false, Bool}};
constexpr ImplicitArg s_send_feedback[] = {AppState, Telemetry};
// The heardFromOther text is optional because it only adds to the required heardFrom. This command
// and track_event are the two that take Telemetry without AppState, so neither can read
// application data from its declared states.
constexpr ArgDecl a_send_onboarding[] = {{"heardFrom", false, Text}, {"heardFromOther", true, Text}, {"usage", false, Text}, {"getUpdates", false, Bool}, {"email", true, Text}};
constexpr ImplicitArg s_send_onboarding[] = {Telemetry};
constexpr ArgDecl a_server_media_path[] = {{"url", false, Text}};
constexpr ArgDecl a_set_application_settings[] = {{"settings", false, Any}};
constexpr ImplicitArg s_set_application_settings[] = {AppHandle, AppState, Telemetry};
// Runs with Mode::CallingThread and takes the calling window first, so the shown flag can be tied
// to the window that sent it. The flag is required: hiding a project is a call with false and not
// a call without the key.
constexpr ArgDecl a_set_auto_fetch_project[] = {{"projectId", false, ProjectId}, {"shown", false, Bool}};
constexpr ImplicitArg s_set_auto_fetch_project[] = {CallingWindow, AppState};
// The key comes first and is required, while projectId and relPath are optional; a thumbnail can
// thus be set for something outside a project. In unpin_thumbnail it is the other way round:
// project and path are required and the key is optional.
constexpr ArgDecl a_set_custom_thumbnail[] = {{"key", false, Text}, {"imageData", false, Any}, {"projectId", true, ProjectId}, {"relPath", true, Text}};
constexpr ImplicitArg s_set_custom_thumbnail[] = {AppState};
constexpr ArgDecl a_set_keep_locks[] = {{"projectId", false, ProjectId}, {"on", false, Bool}};
constexpr ImplicitArg s_set_keep_locks[] = {AppState};
constexpr ArgDecl a_set_link_submodules[] = {{"on", false, Bool}};
constexpr ImplicitArg s_set_link_submodules[] = {AppState};
constexpr ArgDecl a_set_project_name[] = {{"projectId", false, ProjectId}, {"name", false, Text}};
constexpr ImplicitArg s_set_project_name[] = {AppState};
constexpr ArgDecl a_set_project_remote_url[] = {{"projectId", false, ProjectId}, {"remoteUrl", false, Text}};
constexpr ImplicitArg s_set_project_remote_url[] = {AppState};
constexpr ArgDecl a_set_project_settings[] = {{"projectId", false, ProjectId}, {"settings", false, Any}};
constexpr ImplicitArg s_set_project_settings[] = {AppState};
constexpr ArgDecl a_set_user_settings[] = {{"settings", false, Any}};
constexpr ImplicitArg s_set_user_settings[] = {AppState};
constexpr ArgDecl a_set_viewed_branch[] = {{"projectId", false, ProjectId}, {"branch", true, Text}, {"repo", true, Text}};
constexpr ImplicitArg s_set_viewed_branch[] = {AppState};
// The requests are Any, so no record function is named for them, although request_thumbnails has
// one for its argument of the same name.
constexpr ArgDecl a_share_shown_thumbnails[] = {{"projectId", false, ProjectId}, {"requests", false, Any}};
constexpr ImplicitArg s_share_shown_thumbnails[] = {AppState};
// Adds the required flag yes to the arguments of preflight_sparse. The action has the same record
// function in both, so the action shown in the preflight can be sent on unchanged with the answer.
constexpr ArgDecl a_sparse_check[] = {{"projectId", false, ProjectId}, {"action", false, Record, sparse_action_fault}, {"yes", false, Bool}};
constexpr ImplicitArg s_sparse_check[] = {AppState};
constexpr ArgDecl a_spine_prepare[] = {{"projectId", false, ProjectId}, {"relPath", false, Text}, {"force", false, Bool}};
constexpr ImplicitArg s_spine_prepare[] = {AppState};
// The srcDir is Any although it names a folder, in the same way as the path of the cad_ commands;
// relPath next to it is Text.
constexpr ArgDecl a_spine_seed_preview[] = {{"projectId", false, ProjectId}, {"relPath", false, Text}, {"srcDir", false, Any}};
constexpr ImplicitArg s_spine_seed_preview[] = {AppState};
constexpr ImplicitArg s_start_picture_capture[] = {Capture};
// Key, project and relative path are all required here, while start_picture_capture has no
// arguments at all. The finishing command takes neither of the three again, so what belongs to the
// capture has to be remembered in the shared Capture state.
constexpr ArgDecl a_start_region_capture[] = {{"key", false, Text}, {"projectId", false, ProjectId}, {"relPath", false, Text}};
constexpr ImplicitArg s_start_region_capture[] = {Capture};
constexpr ArgDecl a_stash_apply[] = {{"projectId", false, ProjectId}, {"index", false, Any}, {"repo", true, Text}, {"stashId", true, Text}};
constexpr ImplicitArg s_stash_apply[] = {AppState, AppHandle, CallingWindow};
constexpr ArgDecl a_stash_drop[] = {{"projectId", false, ProjectId}, {"index", false, Any}, {"repo", true, Text}, {"stashId", true, Text}};
// Leaves out the AppHandle that stash_apply and stash_pop take, although the arguments of the
// three are the same.
constexpr ImplicitArg s_stash_drop[] = {AppState, CallingWindow};
constexpr ArgDecl a_stash_list[] = {{"projectId", false, ProjectId}, {"repo", true, Text}};
constexpr ImplicitArg s_stash_list[] = {AppState};
constexpr ArgDecl a_stash_pop[] = {{"projectId", false, ProjectId}, {"index", false, Any}, {"repo", true, Text}, {"stashId", true, Text}};
constexpr ImplicitArg s_stash_pop[] = {AppState, AppHandle, CallingWindow};
// The only optional Record in the table: a call without selection is valid, and
// highlight_selection_fault concerns the calls that do send one. Only projectId is required.
constexpr ArgDecl a_stash_save[] = {{"projectId", false, ProjectId}, {"message", true, Text}, {"includeUntracked", true, Bool}, {"selection", true, Record, highlight_selection_fault}, {"repo", true, Text}};
constexpr ImplicitArg s_stash_save[] = {AppState, AppHandle, CallingWindow};
// The several-repository form requires its sections, while the selection of stash_save may be left
// out. There is no includeUntracked here, so that choice exists only for the single-repository
// command.
constexpr ArgDecl a_stash_save_repositories[] = {{"projectId", false, ProjectId}, {"message", true, Text}, {"sections", false, Record, repo_selections_fault}};
constexpr ImplicitArg s_stash_save_repositories[] = {AppState};
// The seven arguments of commit followed by keepLocks and commitFirst, both optional. A payload
// that is valid for commit is therefore valid here as well. As in merge_branch, commitFirst is
// Text and not a flag.
constexpr ArgDecl a_sync[] = {{"projectId", false, ProjectId}, {"message", false, Text}, {"selection", false, Any}, {"ignoreAccept", true, TextList}, {"ignoreDecline", true, TextList}, {"repo", true, Text}, {"takeVersions", true, Bool}, {"keepLocks", true, Bool}, {"commitFirst", true, Text}};
constexpr ImplicitArg s_sync[] = {AppState, AppHandle, Telemetry, CallingWindow};
// The seven arguments of commit_repositories plus an optional keepLocks. It has no commitFirst, so
// that part of sync cannot be asked for across several repositories.
constexpr ArgDecl a_sync_repositories[] = {{"projectId", false, ProjectId}, {"pageRepo", true, Text}, {"message", false, Text}, {"sections", false, Record, repo_selections_fault}, {"ignoreAccept", true, TextList}, {"ignoreDecline", true, TextList}, {"takeVersions", true, Bool}, {"keepLocks", true, Bool}};
constexpr ImplicitArg s_sync_repositories[] = {AppState, Telemetry};
// The side is required and Any, and it applies to the whole paths list: taking different sides for
// two files needs two calls.
constexpr ArgDecl a_take_side[] = {{"projectId", false, ProjectId}, {"paths", false, TextList}, {"side", false, Any}, {"blobsByPath", true, Any}, {"repo", true, Text}};
constexpr ImplicitArg s_take_side[] = {AppState, Telemetry, CallingWindow};
// In the four terminal_ commands that have arguments projectId is optional, which is otherwise the
// case only in set_custom_thumbnail. A terminal can thus be used without a project, and all four
// must keep the flag the same so that a terminal opened that way can also be written to, resized
// and closed.
constexpr ArgDecl a_terminal_close[] = {{"projectId", true, ProjectId}};
constexpr ImplicitArg s_terminal_close[] = {AppState};
// The size is required at opening and uses U16 for rows and cols, as terminal_resize does; a U16
// ends at 65535. The profileId is optional, so a caller need not ask terminal_list_profiles first.
constexpr ArgDecl a_terminal_open[] = {{"projectId", true, ProjectId}, {"profileId", true, Text}, {"rows", false, U16}, {"cols", false, U16}, {"channel", false, Channel}};
constexpr ImplicitArg s_terminal_open[] = {AppState};
constexpr ArgDecl a_terminal_resize[] = {{"projectId", true, ProjectId}, {"rows", false, U16}, {"cols", false, U16}};
constexpr ImplicitArg s_terminal_resize[] = {AppState};
constexpr ArgDecl a_terminal_write[] = {{"projectId", true, ProjectId}, {"data", false, Text}};
constexpr ImplicitArg s_terminal_write[] = {AppState};
// The requestId is sent by the caller along with three_d_prepare or three_d_convert_anim, so the
// front end already knows it while the work is running and can cancel without waiting for a reply.
constexpr ArgDecl a_three_d_cancel[] = {{"requestId", false, ProjectId}};
constexpr ImplicitArg s_three_d_cancel[] = {AppState};
// The arguments of three_d_prepare with the required animation added. The absPath is optional in
// both, but relPath stays required even when absPath is sent.
constexpr ArgDecl a_three_d_convert_anim[] = {{"projectId", false, ProjectId}, {"relPath", false, Text}, {"animation", false, Text}, {"requestId", false, ProjectId}, {"absPath", true, Text}};
constexpr ImplicitArg s_three_d_convert_anim[] = {AppState};
constexpr ArgDecl a_three_d_prepare[] = {{"projectId", false, ProjectId}, {"relPath", false, Text}, {"requestId", false, ProjectId}, {"absPath", true, Text}};
constexpr ImplicitArg s_three_d_prepare[] = {AppState};
// The only argument of type Object, and it is optional: an event may consist of its name alone.
// The entry uses Mode::CallingThread and the command takes nothing but Telemetry.
constexpr ArgDecl a_track_event[] = {{"name", false, Text}, {"props", true, Object}};
constexpr ImplicitArg s_track_event[] = {Telemetry};
constexpr ArgDecl a_undo_commits[] = {{"projectId", false, ProjectId}, {"commitIds", false, TextList}, {"skipConfirm", true, Bool}, {"repo", true, Text}};
constexpr ImplicitArg s_undo_commits[] = {AppState};
constexpr ArgDecl a_unpin_thumbnail[] = {{"projectId", false, ProjectId}, {"relPath", false, Text}, {"key", true, Text}};
constexpr ImplicitArg s_unpin_thumbnail[] = {AppState};
constexpr ArgDecl a_update_submodule[] = {{"projectId", false, ProjectId}, {"path", false, Text}};
constexpr ImplicitArg s_update_submodule[] = {AppState};
// Works like three_d_cancel, with the requestId the front end chose for video_prepare. The
// video_thumbnail command takes no requestId, so it has nothing this command could name.
constexpr ArgDecl a_video_cancel[] = {{"requestId", false, ProjectId}};
constexpr ImplicitArg s_video_cancel[] = {AppState};
constexpr ImplicitArg s_video_clear_ffmpeg_path[] = {AppState};
constexpr ArgDecl a_video_ffmpeg_status[] = {{"refresh", false, Bool}};
constexpr ImplicitArg s_video_ffmpeg_status[] = {AppState};
constexpr ArgDecl a_video_locate_ffmpeg[] = {{"path", false, Text}};
constexpr ImplicitArg s_video_locate_ffmpeg[] = {AppState};
// The force flag is required although it follows the optional absPath. The durationS and prefer
// values are optional hints, the first of them Any, so a caller that does not know the duration
// yet can leave it out.
constexpr ArgDecl a_video_prepare[] = {{"projectId", false, ProjectId}, {"relPath", false, Text}, {"requestId", false, ProjectId}, {"absPath", true, Text}, {"force", false, Bool}, {"durationS", true, Any}, {"prefer", true, Text}};
constexpr ImplicitArg s_video_prepare[] = {AppState};
constexpr ArgDecl a_video_thumbnail[] = {{"key", false, Text}, {"absPath", false, Text}};
constexpr ImplicitArg s_video_thumbnail[] = {AppState};
// The three lock commands are declared here, next to the vossel_ group, outside the alphabetical
// run of the arrays. That has no effect on the look-up: only the order of the entries in kCommands
// counts, and there they stand under their own names.
constexpr ArgDecl a_list_locks[] = {{"projectId", false, ProjectId}};
constexpr ImplicitArg s_list_locks[] = {AppState};
constexpr ArgDecl a_lock_files[] = {{"projectId", false, ProjectId}, {"paths", false, TextList}};
constexpr ImplicitArg s_lock_files[] = {AppState};
constexpr ArgDecl a_unlock_files[] = {{"projectId", false, ProjectId}, {"paths", false, TextList}};
constexpr ImplicitArg s_unlock_files[] = {AppState};
// Takes a url and a destination but no projectId, and VosselAuth as its only state, so the clone
// itself does not record a project. The destination has the key dest, not path.
constexpr ArgDecl a_vossel_clone_repo[] = {{"url", false, Text}, {"dest", false, Text}};
constexpr ImplicitArg s_vossel_clone_repo[] = {VosselAuth};
constexpr ArgDecl a_vossel_login[] = {{"projectId", false, ProjectId}};
constexpr ImplicitArg s_vossel_login[] = {AppState};
constexpr ArgDecl a_vossel_needs_login[] = {{"projectId", false, ProjectId}};
// The question whether a login is needed takes VosselAuth besides AppState, whereas vossel_login
// itself declares only AppState.
constexpr ImplicitArg s_vossel_needs_login[] = {AppState, VosselAuth};
constexpr ArgDecl a_vossel_server_connection[] = {{"projectId", false, ProjectId}};
constexpr ImplicitArg s_vossel_server_connection[] = {AppState};
// The selection is a Record with commit_selection_fault, stricter in its declaration than the Any
// of commit. There is no repo and no takeVersions, so a payload made for commit cannot be taken
// over without a look at each key.
constexpr ArgDecl a_vossel_submit[] = {{"projectId", false, ProjectId}, {"message", false, Text}, {"selection", false, Record, commit_selection_fault}, {"ignoreAccept", true, TextList}, {"ignoreDecline", true, TextList}};
constexpr ImplicitArg s_vossel_submit[] = {AppState, Telemetry};
// The force flag is optional here, so a call with just the projectId is valid. The command takes
// the same four kinds as commit and sync, in the same order.
constexpr ArgDecl a_vossel_sync_working_copy[] = {{"projectId", false, ProjectId}, {"force", true, Bool}};
constexpr ImplicitArg s_vossel_sync_working_copy[] = {AppState, AppHandle, Telemetry, CallingWindow};
constexpr ArgDecl a_working_copy_status[] = {{"projectId", false, ProjectId}, {"repo", true, Text}};
constexpr ImplicitArg s_working_copy_status[] = {AppState};

// The s_ half of fetch, whose arguments are declared further up. The kinds are AppState,
// CallingWindow and AppHandle, the same as in abort_in_progress and in the same order.
constexpr ImplicitArg s_fetch[] = {AppState, CallingWindow, AppHandle};

// Takes AppHandle and not VosselAuth, even though it is about the user's name. There are no
// arguments, so the entry has {} in front of this list.
constexpr ImplicitArg s_get_vossel_user_name[] = {AppHandle};

// Has no arguments and does not take AppState; AppHandle is all it is given. Its entry uses
// Mode::CallingThread, so the caller's thread carries out the stop itself.
constexpr ImplicitArg s_stop_bundled_git[] = {AppHandle};

// An entry holds the name, a group label, the mode, the two lists and a flag that is true only for
// import_drop_write. Names must ascend by byte value: underscore is 0x5F and s is 0x73, so
// get_commit_file_tree comes before get_commit_files, and a name precedes longer ones that begin
// with it, as commit does commit_ignore_preflight. A look-up that relies on this order can miss a
// misplaced entry. The lists refer to the arrays above, so those must keep static storage.
constexpr CommandEntry kCommands[] = {
  {"abort_in_progress", "merge", Mode::Spawned, a_abort_in_progress, s_abort_in_progress, false},
  {"add_submodule", "submodules", Mode::Spawned, a_add_submodule, s_add_submodule, false},
  {"app_capabilities", "application commands", Mode::CallingThread, {}, {}, false},
  {"app_version", "application commands", Mode::CallingThread, {}, {}, false},
  {"attach_branch", "branches", Mode::Spawned, a_attach_branch, s_attach_branch, false},
  {"audio_peaks", "media", Mode::Spawned, a_audio_peaks, {}, false},
  {"cad_geometry", "cad", Mode::Spawned, a_cad_geometry, s_cad_geometry, false},
  {"cad_open", "cad", Mode::Spawned, a_cad_open, s_cad_open, false},
  {"cad_open_changes", "cad", Mode::Spawned, a_cad_open_changes, s_cad_open_changes, false},
  {"cad_render_view", "cad", Mode::Spawned, a_cad_render_view, s_cad_render_view, false},
  {"cancel_file_history_prefetch", "file_history", Mode::CallingThread, a_cancel_file_history_prefetch, s_cancel_file_history_prefetch, false},
  {"cancel_metadata_resolver", "thumbnails", Mode::Spawned, {}, s_cancel_metadata_resolver, false},
  {"cancel_operation", "operations", Mode::Spawned, a_cancel_operation, s_cancel_operation, false},
  {"cancel_region_capture", "region_capture", Mode::Spawned, {}, s_cancel_region_capture, false},
  {"checkout_branch", "branches", Mode::Spawned, a_checkout_branch, s_checkout_branch, false},
  {"checkout_commit", "git_ops", Mode::Spawned, a_checkout_commit, s_checkout_commit, false},
  {"checkout_stash_files", "git_ops", Mode::Spawned, a_checkout_stash_files, s_checkout_stash_files, false},
  {"checkout_submodule_folder", "submodules", Mode::Spawned, a_checkout_submodule_folder, s_checkout_submodule_folder, false},
  {"clear_file_write_protection", "vossel_ops", Mode::Spawned, a_clear_file_write_protection, {}, false},
  {"clear_submodule_folder", "submodules", Mode::Spawned, a_clear_submodule_folder, s_clear_submodule_folder, false},
  {"commit", "git_ops", Mode::Spawned, a_commit, s_commit, false},
  {"commit_ignore_preflight", "git_ops", Mode::Spawned, a_commit_ignore_preflight, s_commit_ignore_preflight, false},
  {"commit_repositories", "stacked", Mode::Spawned, a_commit_repositories, s_commit_repositories, false},
  {"connect_submodule", "submodules", Mode::Spawned, a_connect_submodule, s_connect_submodule, false},
  {"continue_in_progress", "merge", Mode::Spawned, a_continue_in_progress, s_continue_in_progress, false},
  {"create_branch", "branches", Mode::Spawned, a_create_branch, s_create_branch, false},
  {"create_branch_here", "branches", Mode::Spawned, a_create_branch_here, s_create_branch_here, false},
  {"create_project", "projects", Mode::Spawned, a_create_project, s_create_project, false},
  {"create_tag", "git_ops", Mode::Spawned, a_create_tag, s_create_tag, false},
  {"delete_branch", "branches", Mode::Spawned, a_delete_branch, s_delete_branch, false},
  {"delete_kept_submodule_folder", "submodules", Mode::Spawned, a_delete_kept_submodule_folder, s_delete_kept_submodule_folder, false},
  {"delete_project", "projects", Mode::Spawned, a_delete_project, s_delete_project, false},
  {"delete_tag", "git_ops", Mode::Spawned, a_delete_tag, s_delete_tag, false},
  {"describe_external_file", "file_compare", Mode::Spawned, a_describe_external_file, {}, false},
  {"detach_branch", "branches", Mode::Spawned, a_detach_branch, s_detach_branch, false},
  {"detect_local_repo", "repo_probe", Mode::Spawned, a_detect_local_repo, {}, false},
  {"disable_sparse", "sparse", Mode::Spawned, a_disable_sparse, s_disable_sparse, false},
  {"disconnect_submodule", "submodules", Mode::Spawned, a_disconnect_submodule, s_disconnect_submodule, false},
  {"dissolve_commits", "git_ops", Mode::Spawned, a_dissolve_commits, s_dissolve_commits, false},
  {"download", "git_ops", Mode::Spawned, a_download, s_download, false},
  {"extract_media_at_rev", "main", Mode::Spawned, a_extract_media_at_rev, s_extract_media_at_rev, false},
  {"fetch", "diff_content", Mode::Spawned, a_fetch, s_fetch, false},
  {"finalize_if_resolved", "main", Mode::Spawned, a_finalize_if_resolved, s_finalize_if_resolved, false},
  {"finish_region_capture", "region_capture", Mode::Spawned, a_finish_region_capture, s_finish_region_capture, false},
  {"get_application_settings", "settings", Mode::Spawned, {}, s_get_application_settings, false},
  {"get_background_status", "application commands", Mode::CallingThread, {}, s_get_background_status, false},
  {"get_branch_delete_sides", "branches", Mode::Spawned, a_get_branch_delete_sides, s_get_branch_delete_sides, false},
  {"get_browser_page", "main", Mode::Spawned, a_get_browser_page, s_get_browser_page, false},
  {"get_changed_file_entries", "timeline", Mode::Spawned, a_get_changed_file_entries, s_get_changed_file_entries, false},
  {"get_changed_file_tree", "timeline", Mode::Spawned, a_get_changed_file_tree, s_get_changed_file_tree, false},
  {"get_changed_line_stats", "timeline", Mode::Spawned, a_get_changed_line_stats, s_get_changed_line_stats, false},
  {"get_changed_paths", "timeline", Mode::Spawned, a_get_changed_paths, s_get_changed_paths, false},
  {"get_changed_paths_in_folder", "timeline", Mode::Spawned, a_get_changed_paths_in_folder, s_get_changed_paths_in_folder, false},
  {"get_commit_file_tree", "timeline", Mode::Spawned, a_get_commit_file_tree, s_get_commit_file_tree, false},
  {"get_commit_files", "timeline", Mode::Spawned, a_get_commit_files, s_get_commit_files, false},
  {"get_commit_info", "file_content", Mode::Spawned, a_get_commit_info, s_get_commit_info, false},
  {"get_commit_offset", "git_ops", Mode::Spawned, a_get_commit_offset, s_get_commit_offset, false},
  {"get_commit_plan", "submodules", Mode::Spawned, a_get_commit_plan, s_get_commit_plan, false},
  {"get_commits_since", "timeline", Mode::Spawned, a_get_commits_since, s_get_commits_since, false},
  {"get_contributions", "contributions", Mode::Spawned, a_get_contributions, s_get_contributions, false},
  {"get_file_at_rev", "file_content", Mode::Spawned, a_get_file_at_rev, s_get_file_at_rev, false},
  {"get_file_entry", "browser", Mode::Spawned, a_get_file_entry, s_get_file_entry, false},
  {"get_file_history", "file_history", Mode::Spawned, a_get_file_history, s_get_file_history, false},
  {"get_folder_children", "browser", Mode::Spawned, a_get_folder_children, s_get_folder_children, false},
  {"get_history_actions", "history_actions", Mode::Spawned, a_get_history_actions, s_get_history_actions, false},
  {"get_keep_locks", "settings", Mode::Spawned, a_get_keep_locks, s_get_keep_locks, false},
  {"get_lane_sets", "timeline", Mode::Spawned, a_get_lane_sets, s_get_lane_sets, false},
  {"get_merge_commits", "timeline", Mode::Spawned, a_get_merge_commits, s_get_merge_commits, false},
  {"get_merge_preview", "branches", Mode::Spawned, a_get_merge_preview, s_get_merge_preview, false},
  {"get_merge_source_branch", "timeline", Mode::Spawned, a_get_merge_source_branch, s_get_merge_source_branch, false},
  {"get_multi_commit_file_tree", "timeline", Mode::Spawned, a_get_multi_commit_file_tree, s_get_multi_commit_file_tree, false},
  {"get_multi_commit_files", "timeline", Mode::Spawned, a_get_multi_commit_files, s_get_multi_commit_files, false},
  {"get_parent_lane", "timeline", Mode::Spawned, a_get_parent_lane, s_get_parent_lane, false},
  {"get_project_settings", "settings", Mode::Spawned, a_get_project_settings, s_get_project_settings, false},
  {"get_pull_state", "timeline", Mode::Spawned, a_get_pull_state, s_get_pull_state, false},
  {"get_repo_info", "repositories", Mode::Spawned, a_get_repo_info, s_get_repo_info, false},
  {"get_repo_rows", "submodules", Mode::Spawned, a_get_repo_rows, s_get_repo_rows, false},
  {"get_sparse_state", "sparse", Mode::Spawned, a_get_sparse_state, s_get_sparse_state, false},
  {"get_stash_files", "git_ops", Mode::Spawned, a_get_stash_files, s_get_stash_files, false},
  {"get_submodule_card", "submodules", Mode::Spawned, a_get_submodule_card, s_get_submodule_card, false},
  {"get_submodule_pointer_counts", "timeline", Mode::Spawned, a_get_submodule_pointer_counts, s_get_submodule_pointer_counts, false},
  {"get_timeline_commits", "timeline", Mode::Spawned, a_get_timeline_commits, s_get_timeline_commits, false},
  {"get_timeline_section", "timeline", Mode::Spawned, a_get_timeline_section, s_get_timeline_section, false},
  {"get_timeline_snapshot", "timeline", Mode::Spawned, a_get_timeline_snapshot, s_get_timeline_snapshot, false},
  {"get_user_settings", "settings", Mode::Spawned, {}, s_get_user_settings, false},
  {"get_video_server", "application commands", Mode::CallingThread, {}, s_get_video_server, false},
  {"get_vossel_user_name", "settings", Mode::Spawned, {}, s_get_vossel_user_name, false},
  {"get_working_copy_file", "file_content", Mode::Spawned, a_get_working_copy_file, s_get_working_copy_file, false},
  {"has_explicit_thumbnails", "thumbnails", Mode::Spawned, a_has_explicit_thumbnails, s_has_explicit_thumbnails, false},
  {"has_pinned_thumbnails", "thumbnails", Mode::Spawned, a_has_pinned_thumbnails, s_has_pinned_thumbnails, false},
  {"import_drop_close", "import_drop", Mode::Spawned, a_import_drop_close, s_import_drop_close, false},
  {"import_drop_mkdir", "import_drop", Mode::Spawned, a_import_drop_mkdir, s_import_drop_mkdir, false},
  {"import_drop_open", "import_drop", Mode::Spawned, a_import_drop_open, s_import_drop_open, false},
  {"import_drop_plan", "import_drop", Mode::Spawned, a_import_drop_plan, s_import_drop_plan, false},
  {"import_drop_start", "import_drop", Mode::Spawned, a_import_drop_start, s_import_drop_start, false},
  {"import_drop_write", "import_drop", Mode::Spawned, {}, {}, true},
  {"include_dropped_paths", "main", Mode::Spawned, a_include_dropped_paths, s_include_dropped_paths, false},
  {"init_link_submodules", "settings", Mode::Spawned, a_init_link_submodules, s_init_link_submodules, false},
  {"install_update", "background", Mode::Spawned, {}, {}, false},
  {"is_snapshot_loaded", "projects", Mode::Spawned, a_is_snapshot_loaded, s_is_snapshot_loaded, false},
  {"lfs_files_in_unpushed_commits", "git_ops", Mode::Spawned, a_lfs_files_in_unpushed_commits, s_lfs_files_in_unpushed_commits, false},
  {"list_attach_candidates", "branches", Mode::Spawned, a_list_attach_candidates, s_list_attach_candidates, false},
  {"list_branches", "branches", Mode::Spawned, a_list_branches, s_list_branches, false},
  {"list_locks", "vossel_ops", Mode::Spawned, a_list_locks, s_list_locks, false},
  {"list_operations", "operations", Mode::Spawned, {}, s_list_operations, false},
  {"list_project_stashes", "stacked", Mode::Spawned, a_list_project_stashes, s_list_project_stashes, false},
  {"list_projects", "projects", Mode::Spawned, {}, s_list_projects, false},
  {"list_submodules", "submodules", Mode::Spawned, a_list_submodules, s_list_submodules, false},
  {"list_workspace_projects", "projects", Mode::Spawned, {}, s_list_workspace_projects, false},
  {"list_workspace_settings_members", "workspace_settings", Mode::Spawned, a_list_workspace_settings_members, s_list_workspace_settings_members, false},
  {"list_workspace_settings_projects", "workspace_settings", Mode::Spawned, a_list_workspace_settings_projects, s_list_workspace_settings_projects, false},
  {"list_workspace_settings_roles", "workspace_settings", Mode::Spawned, a_list_workspace_settings_roles, s_list_workspace_settings_roles, false},
  {"load_diff_content", "diff_content", Mode::Spawned, a_load_diff_content, s_load_diff_content, false},
  {"lock_files", "vossel_ops", Mode::Spawned, a_lock_files, s_lock_files, false},
  {"log_clear", "application commands", Mode::CallingThread, {}, s_log_clear, false},
  {"log_frontend", "log", Mode::CallingThread, a_log_frontend, {}, false},
  {"log_snapshot", "application commands", Mode::CallingThread, {}, s_log_snapshot, false},
  {"log_subscribe", "log", Mode::Spawned, a_log_subscribe, {}, false},
  {"make_sparse", "sparse", Mode::Spawned, a_make_sparse, s_make_sparse, false},
  {"mark_unresolved", "merge", Mode::Spawned, a_mark_unresolved, s_mark_unresolved, false},
  {"merge_branch", "branches", Mode::Spawned, a_merge_branch, s_merge_branch, false},
  {"merge_or_rebase", "git_ops", Mode::Spawned, a_merge_or_rebase, s_merge_or_rebase, false},
  {"merge_store_clear", "merge_store", Mode::Spawned, a_merge_store_clear, s_merge_store_clear, false},
  {"merge_store_record_resolved", "merge_store", Mode::Spawned, a_merge_store_record_resolved, s_merge_store_record_resolved, false},
  {"merge_store_record_unresolved", "merge_store", Mode::Spawned, a_merge_store_record_unresolved, s_merge_store_record_unresolved, false},
  {"merge_store_refresh", "merge_store", Mode::Spawned, a_merge_store_refresh, s_merge_store_refresh, false},
  {"notice_popup_close", "background", Mode::Spawned, a_notice_popup_close, s_notice_popup_close, false},
  {"notice_popup_fit", "background", Mode::Spawned, a_notice_popup_fit, s_notice_popup_fit, false},
  {"notice_popup_list", "application commands", Mode::CallingThread, {}, s_notice_popup_list, false},
  {"notice_popup_open", "background", Mode::Spawned, a_notice_popup_open, s_notice_popup_open, false},
  {"open_project", "projects", Mode::Spawned, a_open_project, s_open_project, false},
  {"open_task_manager", "vossel_ops", Mode::Spawned, {}, {}, false},
  {"path_exists", "browser", Mode::Spawned, a_path_exists, s_path_exists, false},
  {"pending_update", "application commands", Mode::CallingThread, {}, s_pending_update, false},
  {"pick_image_file", "pictures", Mode::Spawned, {}, {}, false},
  {"preflight_sparse", "sparse", Mode::Spawned, a_preflight_sparse, s_preflight_sparse, false},
  {"preflight_vossel_clone", "main", Mode::Spawned, a_preflight_vossel_clone, s_preflight_vossel_clone, false},
  {"preview_op_finish", "preview_op", Mode::Spawned, a_preview_op_finish, s_preview_op_finish, false},
  {"preview_op_start", "preview_op", Mode::Spawned, a_preview_op_start, s_preview_op_start, false},
  {"preview_op_update", "preview_op", Mode::Spawned, a_preview_op_update, s_preview_op_update, false},
  {"push", "git_ops", Mode::Spawned, a_push, s_push, false},
  {"push_submodule", "git_ops", Mode::Spawned, a_push_submodule, s_push_submodule, false},
  {"read_external_file_text", "file_compare", Mode::Spawned, a_read_external_file_text, {}, false},
  {"reclone_project_folder", "projects", Mode::Spawned, a_reclone_project_folder, s_reclone_project_folder, false},
  {"refresh_branches", "branches", Mode::Spawned, a_refresh_branches, s_refresh_branches, false},
  {"relink_project_folder", "projects", Mode::Spawned, a_relink_project_folder, s_relink_project_folder, false},
  {"remote_web_url", "application commands", Mode::CallingThread, a_remote_web_url, {}, false},
  {"remove_files_from_unpushed_commits", "git_ops", Mode::Spawned, a_remove_files_from_unpushed_commits, s_remove_files_from_unpushed_commits, false},
  {"remove_submodule", "submodules", Mode::Spawned, a_remove_submodule, s_remove_submodule, false},
  {"remove_worktree", "branches", Mode::Spawned, a_remove_worktree, s_remove_worktree, false},
  {"rename_branch", "branches", Mode::Spawned, a_rename_branch, s_rename_branch, false},
  {"request_thumbnails", "main", Mode::Spawned, a_request_thumbnails, s_request_thumbnails, false},
  {"resolve_conflict", "file_content", Mode::Spawned, a_resolve_conflict, s_resolve_conflict, false},
  {"resolve_drag_paths", "drag_out", Mode::Spawned, a_resolve_drag_paths, s_resolve_drag_paths, false},
  {"resolve_metadata", "main", Mode::Spawned, a_resolve_metadata, s_resolve_metadata, false},
  {"resolve_ref", "file_content", Mode::Spawned, a_resolve_ref, s_resolve_ref, false},
  {"respond_to_prompt", "prompts", Mode::Spawned, a_respond_to_prompt, s_respond_to_prompt, false},
  {"restore_commit_files", "restore", Mode::Spawned, a_restore_commit_files, s_restore_commit_files, false},
  {"restore_file_version", "file_history", Mode::Spawned, a_restore_file_version, s_restore_file_version, false},
  {"revert_files", "git_ops", Mode::Spawned, a_revert_files, s_revert_files, false},
  {"revert_repositories", "stacked", Mode::Spawned, a_revert_repositories, s_revert_repositories, false},
  {"save_project_snapshot", "projects", Mode::Spawned, a_save_project_snapshot, s_save_project_snapshot, false},
  {"send_feedback", "feedback", Mode::Spawned, a_send_feedback, s_send_feedback, false},
  {"send_onboarding", "feedback", Mode::Spawned, a_send_onboarding, s_send_onboarding, false},
  {"server_media_path", "pictures", Mode::Spawned, a_server_media_path, {}, false},
  {"set_application_settings", "settings", Mode::Spawned, a_set_application_settings, s_set_application_settings, false},
  {"set_auto_fetch_project", "application commands", Mode::CallingThread, a_set_auto_fetch_project, s_set_auto_fetch_project, false},
  {"set_custom_thumbnail", "thumbnails", Mode::Spawned, a_set_custom_thumbnail, s_set_custom_thumbnail, false},
  {"set_keep_locks", "settings", Mode::Spawned, a_set_keep_locks, s_set_keep_locks, false},
  {"set_link_submodules", "settings", Mode::Spawned, a_set_link_submodules, s_set_link_submodules, false},
  {"set_project_name", "projects", Mode::Spawned, a_set_project_name, s_set_project_name, false},
  {"set_project_remote_url", "projects", Mode::Spawned, a_set_project_remote_url, s_set_project_remote_url, false},
  {"set_project_settings", "settings", Mode::Spawned, a_set_project_settings, s_set_project_settings, false},
  {"set_user_settings", "settings", Mode::Spawned, a_set_user_settings, s_set_user_settings, false},
  {"set_viewed_branch", "main", Mode::Spawned, a_set_viewed_branch, s_set_viewed_branch, false},
  {"share_shown_thumbnails", "thumbnails", Mode::Spawned, a_share_shown_thumbnails, s_share_shown_thumbnails, false},
  {"sparse_check", "sparse", Mode::Spawned, a_sparse_check, s_sparse_check, false},
  {"spine_prepare", "spine", Mode::Spawned, a_spine_prepare, s_spine_prepare, false},
  {"spine_seed_preview", "spine", Mode::Spawned, a_spine_seed_preview, s_spine_seed_preview, false},
  {"start_picture_capture", "region_capture", Mode::Spawned, {}, s_start_picture_capture, false},
  {"start_region_capture", "region_capture", Mode::Spawned, a_start_region_capture, s_start_region_capture, false},
  {"stash_apply", "git_ops", Mode::Spawned, a_stash_apply, s_stash_apply, false},
  {"stash_drop", "git_ops", Mode::Spawned, a_stash_drop, s_stash_drop, false},
  {"stash_list", "git_ops", Mode::Spawned, a_stash_list, s_stash_list, false},
  {"stash_pop", "git_ops", Mode::Spawned, a_stash_pop, s_stash_pop, false},
  {"stash_save", "git_ops", Mode::Spawned, a_stash_save, s_stash_save, false},
  {"stash_save_repositories", "stacked", Mode::Spawned, a_stash_save_repositories, s_stash_save_repositories, false},
  {"stop_bundled_git", "application commands", Mode::CallingThread, {}, s_stop_bundled_git, false},
  {"sync", "git_ops", Mode::Spawned, a_sync, s_sync, false},
  {"sync_repositories", "stacked", Mode::Spawned, a_sync_repositories, s_sync_repositories, false},
  {"take_screenshot", "screenshot", Mode::Spawned, {}, {}, false},
  {"take_side", "merge", Mode::Spawned, a_take_side, s_take_side, false},
  {"terminal_close", "terminal", Mode::Spawned, a_terminal_close, s_terminal_close, false},
  {"terminal_list_profiles", "terminal", Mode::Spawned, {}, {}, false},
  {"terminal_open", "terminal", Mode::Spawned, a_terminal_open, s_terminal_open, false},
  {"terminal_resize", "terminal", Mode::Spawned, a_terminal_resize, s_terminal_resize, false},
  {"terminal_write", "terminal", Mode::Spawned, a_terminal_write, s_terminal_write, false},
  {"three_d_cancel", "three_d", Mode::Spawned, a_three_d_cancel, s_three_d_cancel, false},
  {"three_d_convert_anim", "three_d", Mode::Spawned, a_three_d_convert_anim, s_three_d_convert_anim, false},
  {"three_d_prepare", "three_d", Mode::Spawned, a_three_d_prepare, s_three_d_prepare, false},
  {"track_event", "telemetry", Mode::CallingThread, a_track_event, s_track_event, false},
  {"undo_commits", "git_ops", Mode::Spawned, a_undo_commits, s_undo_commits, false},
  {"unlock_files", "vossel_ops", Mode::Spawned, a_unlock_files, s_unlock_files, false},
  {"unpin_thumbnail", "thumbnails", Mode::Spawned, a_unpin_thumbnail, s_unpin_thumbnail, false},
  {"update_submodule", "submodules", Mode::Spawned, a_update_submodule, s_update_submodule, false},
  {"video_cancel", "video", Mode::Spawned, a_video_cancel, s_video_cancel, false},
  {"video_clear_ffmpeg_path", "video", Mode::Spawned, {}, s_video_clear_ffmpeg_path, false},
  {"video_ffmpeg_status", "video", Mode::Spawned, a_video_ffmpeg_status, s_video_ffmpeg_status, false},
  {"video_locate_ffmpeg", "video", Mode::Spawned, a_video_locate_ffmpeg, s_video_locate_ffmpeg, false},
  {"video_prepare", "three_d", Mode::Spawned, a_video_prepare, s_video_prepare, false},
  {"video_thumbnail", "video", Mode::Spawned, a_video_thumbnail, s_video_thumbnail, false},
  {"vossel_clone_repo", "vossel_ops", Mode::Spawned, a_vossel_clone_repo, s_vossel_clone_repo, false},
  {"vossel_login", "vossel_ops", Mode::Spawned, a_vossel_login, s_vossel_login, false},
  {"vossel_needs_login", "vossel_ops", Mode::Spawned, a_vossel_needs_login, s_vossel_needs_login, false},
  {"vossel_server_connection", "vossel_ops", Mode::Spawned, a_vossel_server_connection, s_vossel_server_connection, false},
  {"vossel_submit", "vossel_submit", Mode::Spawned, a_vossel_submit, s_vossel_submit, false},
  {"vossel_sync_working_copy", "git_ops", Mode::Spawned, a_vossel_sync_working_copy, s_vossel_sync_working_copy, false},
  {"working_copy_status", "merge", Mode::Spawned, a_working_copy_status, s_working_copy_status, false},
};

}  // namespace

// Gives out a read-only view and copies nothing. The array sits in an unnamed namespace, so this
// function is the way to reach it from other source files. The view stays valid for the whole run
// because kCommands has static storage, and its length comes from the array itself, so adding an
// entry needs no count to be updated.
std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace tw2::dispatch
