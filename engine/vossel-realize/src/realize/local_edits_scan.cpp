// The folder half of the local-edit check: what a local folder holds that
// realizing a change over it would lose.

#include <string>

#include "local_edits_scan.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/error_kind.hpp"
#include "vossel/scan/directory_diff.hpp"
#include "vossel/scan/working_tree_scan.hpp"

namespace vossel::realize::local_edits {
namespace {

using working_copy::PathKind;
namespace action = state::change_action;

constexpr const char* kScanContext = "Failed to calculate delta changes between file system and target state";

const char* action_name(std::uint16_t value) {
  static constexpr const char* kNames[] = {"Keep", "Add", "Delete", "Move", "Copy", "Graft"};
  return value < std::size(kNames) ? kNames[value] : "Unknown";
}

// Announces the folder once, then one line per entry found.
class EditReport {
 public:
  EditReport(const LocalEditContext& context, const state::PathValue& folder, std::string headline)
      : context_(context), folder_(folder), headline_(std::move(headline)) {}

  bool any() const { return any_; }

  asio::awaitable<void> add(const state::NodeChange& item) {
    if (!any_) {
      any_ = true;
      log_refusal(headline_ + std::string(path::path_ref_as_str(folder_)));
    }
    const state::PathValue& path = item.content_side().mapping.path;
    const std::string shown(path::path_ref_as_str(path));
    std::shared_ptr<working_copy::FilesystemOperation> operation = context_.operation;
    state::PathValue asked = path;
    auto local = co_await working_copy::provider_path_metadata(std::move(operation), std::move(asked));
    if (!local) {
      log_warning("  Failed to get local file info");
    } else if (local->kind == PathKind::Directory) {
      log_warning(std::string("  ") + action_name(item.action) + " " + shown + "/");
    } else {
      const bool file = local->kind == PathKind::File;
      log_warning(std::string("  ") + action_name(item.action) + " " + shown + ": size " +
                  std::to_string(file ? local->size : 0) + " mtime " + std::to_string(file ? local->modified_ms : 0));
    }
    if (!side_has_node(item.from)) co_return;
    auto node = co_await state::read_change_state_node(item.from);
    if (node) {
      log_warning("  Revision state   : mode " + std::to_string(node->mode) + " size " + std::to_string(node->size) +
                  " hash " + error_set::to_lower_hex(node->address.data(), 32));
    } else {
      log_warning("  Revision state node block deserialize failed");
    }
  }

 private:
  const LocalEditContext& context_;
  const state::PathValue& folder_;
  std::string headline_;
  bool any_ = false;
};

// Whether a file the scan found changed is one an incoming move takes over
// with exactly the content the disk holds (then it is not the user's edit).
// A moved node that cannot be read, or a file that cannot be read, vouches
// for nothing; a comparison that fails is the check's failure, never taken
// for an edit.
asio::awaitable<RealizeResult<bool>> taken_over_by_move(const LocalEditContext& context, const state::NodeChange& item) {
  const state::NodeChange* move = context.moves->find_move_from(path::path_ref_as_str(item.from.mapping.path));
  if (move == nullptr) co_return false;
  auto incoming = co_await state::read_change_state_node(move->to);
  if (!incoming) co_return false;
  std::optional<std::uint64_t> hint;
  if (item.to.observed && item.to.observed->kind == state::ObservedEntry::Kind::File) hint = item.to.observed->size;
  auto compared = error_set::add_context<RealizeError>(
      co_await compare_local_file_to_node(context, item.content_side().mapping.path, *incoming, hint),
      "Failed to compare the file to the incoming node");
  if (!compared) co_return std::unexpected(std::move(compared).error());
  co_return *compared == FileComparison::Equal;
}

asio::awaitable<RealizeResult<bool>> is_local_edit(const LocalEditContext& context, const state::NodeChange& item,
                                                   bool untracked_count, bool edit_found) {
  if (item.action == action::Add) co_return untracked_count;
  if (item.action == action::Delete) {
    // Gone when the scan passed, but maybe back now.
    std::shared_ptr<working_copy::FilesystemOperation> operation = context.operation;
    state::PathValue asked = item.from.mapping.path;
    auto now = co_await working_copy::provider_path_metadata(std::move(operation), std::move(asked));
    co_return now && now->kind != PathKind::Absent;
  }
  if (state::is_case_only_move(item) && (item.flags & state::change_flags::Modify) == 0 &&
      (item.from.flags & state::node_flags::File) != 0)
    co_return false;
  if (!edit_found && context.moves) {
    auto taken_over = co_await taken_over_by_move(context, item);
    if (!taken_over) co_return std::unexpected(std::move(taken_over).error());
    co_return !*taken_over;
  }
  co_return true;
}

// Every entry of a folder that nothing tracked, as Add items.
asio::awaitable<RealizeResult<state::ChangeList>> list_untracked(const LocalEditContext& context,
                                                                 const state::PathValue& folder) {
  state::ChangeList out;
  auto listing = error_set::add_context<RealizeError>(co_await working_copy::provider_open_dir(context.operation, folder),
                                                      kScanContext);
  if (!listing) co_return std::unexpected(std::move(listing).error());
  for (;;) {
    auto entry = error_set::add_context<RealizeError>(co_await working_copy::provider_next_dir_entry(*listing),
                                                      kScanContext);
    if (!entry) co_return std::unexpected(std::move(entry).error());
    if (!*entry) break;
    if (scan::is_engine_folder_name((*entry)->name)) continue;
    state::NodeChange item;
    item.action = action::Add;
    item.to.mapping.path = path::new_shared_path_pair(path::vossel_path_join_child(folder, (*entry)->name));
    out.push_back(std::move(item));
  }
  co_return out;
}

// The `from` folder against the disk below `folder`.
asio::awaitable<RealizeResult<state::ChangeList>> compare_with_from_folder(const LocalEditContext& context,
                                                                           const state::NodeChange& change,
                                                                           const state::PathValue& folder,
                                                                           const std::optional<scan::ScanSide>& working) {
  scan::WorkingTreeScan request;
  request.working_tree = context.operation->base_path();
  const scan::ScanSide from{change.from.mapping.state, change.from.mapping.repository->access,
                            change.from.mapping.node};
  // Items tell how the disk differs from exactly what the change removes;
  // without a node of the current state there, the deleted subtree stands
  // for the working copy's side too.
  request.working = working.value_or(from);
  request.reference = from;
  request.path = folder;
  request.mode = scan::scan_mode_from_byte(static_cast<std::uint8_t>(context.diff_mode));
  if (scan::stages(request.mode)) request.options = scan::StageOptions{};
  if (context.current.repository && context.current.repository->filter)
    request.filter = context.current.repository->filter;
  request.probe = context.probe;
  request.open_link = context.open_link;
  auto report = error_set::add_context<RealizeError>(co_await scan::scan_working_tree(std::move(request)),
                                                     kScanContext);
  if (!report) co_return std::unexpected(std::move(report).error());
  co_return std::move(report->changes);
}

}  // namespace

asio::awaitable<RealizeResult<LocalEditDecision>> scan_local_folder(const LocalEditContext& context,
                                                                    const state::NodeChange& change,
                                                                    const state::PathValue& path,
                                                                    bool untracked_count) {
  // The working copy's side of the scan: the current state's node at the
  // folder, in the state as it stood when the node was found.
  std::optional<scan::ScanSide> working;
  if (context.current.state && context.current.repository && context.current.repository->access) {
    const state::Hash32 looked_up_in = state_data::current_state_id(*context.current.state);
    auto found = co_await find_node_under_mapping(context.current, path);
    if (found) {
      auto snapshot = co_await refresh_current_snapshot(context.current, *found, looked_up_in);
      if (!snapshot) co_return std::unexpected(std::move(snapshot).error());
      working = scan::ScanSide{snapshot->state, snapshot->access, *found};
    }
  }
  // What the change removes decides how the folder is scanned; when it
  // cannot be read the folder's entries prove nothing either way.
  bool from_folder = false;
  if (side_has_node(change.from)) {
    auto node = error_set::add_context<RealizeError>(co_await state::read_change_state_node(change.from),
                                                     kScanContext);
    if (!node) co_return std::unexpected(std::move(node).error());
    from_folder = node->is_directory();
  }
  RealizeResult<state::ChangeList> items;
  if (from_folder) {
    items = co_await compare_with_from_folder(context, change, path, working);
  } else {
    items = co_await list_untracked(context, path);
  }
  if (!items) co_return std::unexpected(std::move(items).error());
  EditReport report(context, path,
                    change.action == action::Delete ? "Deleted directory has modified files in file system: "
                                                    : "Directory with local files is replaced by an incoming file: ");
  for (const state::NodeChange& item : *items) {
    auto edit = co_await is_local_edit(context, item, untracked_count || !from_folder, report.any());
    if (!edit) co_return std::unexpected(std::move(edit).error());
    if (!*edit) continue;
    co_await report.add(item);
  }
  if (report.any()) co_return std::unexpected(RealizeError::make(error_set::LocalModifications{}));
  co_return LocalEditDecision::Realize;
}

}  // namespace vossel::realize::local_edits
